# Writes a C++ source holding the JSON object of a js-tiktoken ranks module (the text between
# "export default " and the closing ";") as one raw string, plus its length.
# -DINPUT=<ranks .js> -DOUTPUT=<.cpp> -DNAME=<identifier>
file(READ ${INPUT} text)
string(FIND "${text}" "{" start)
string(FIND "${text}" "}" end REVERSE)
math(EXPR length "${end} - ${start} + 1")
string(SUBSTRING "${text}" ${start} ${length} json)
# A raw string literal is limited only by the compiler; pieces keep each line short for tools.
set(out "// Generated from ${INPUT}; do not edit.\n#include <cstddef>\nnamespace quorlen::llm::vocab {\nextern const char ${NAME}[];\nextern const std::size_t ${NAME}_size;\nconst char ${NAME}[] =\n")
string(LENGTH "${json}" total)
set(pos 0)
while(pos LESS total)
  string(SUBSTRING "${json}" ${pos} 60000 piece)
  string(APPEND out "R\"tk(${piece})tk\"\n")
  math(EXPR pos "${pos} + 60000")
endwhile()
string(APPEND out ";\nconst std::size_t ${NAME}_size = sizeof(${NAME}) - 1;\n}\n")
file(WRITE ${OUTPUT} "${out}")
