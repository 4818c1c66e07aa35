# Turns the migration files into a C++ table: run with -DOUT=<file.cpp> -DSQL_DIR=<folder>.
# The SQL stays in the .sql files; the program carries their bytes unchanged.
file(GLOB sql_files LIST_DIRECTORIES false "${SQL_DIR}/V*__*.sql")
list(SORT sql_files)
set(arrays "")
set(entries "")
set(index 0)
foreach(f IN LISTS sql_files)
  get_filename_component(name ${f} NAME_WE)
  file(READ ${f} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "static const unsigned char sql_${index}[] = {${bytes}0x00};\n")
  string(APPEND entries "    {\"${name}\", reinterpret_cast<const char*>(sql_${index}), ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(content "// Generated from src/db/migrations/*.sql at build time; do not edit.
#include \"db/migrations.h\"

namespace quorlen::db::detail {
namespace {
${arrays}}  // namespace

const EmbeddedMigration kEmbeddedMigrations[] = {
${entries}};
const std::size_t kEmbeddedMigrationCount = ${index};

}  // namespace quorlen::db::detail
")
file(WRITE "${OUT}.tmp" "${content}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
