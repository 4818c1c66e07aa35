#include "schema_description.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <vector>

namespace quorlen::testing {

namespace {

// A run of whitespace is only remembered, and becomes one space when the next character arrives.
// It is dropped at the start, at the end, after '(' and before ')', so "( a  > 0 )" becomes "(a >
// 0)".
std::string normalise(std::string s) {
    std::string out;
    bool space = false;
    for (char c : s) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            space = true;
            continue;
        }
        if (space && !out.empty() && out.back() != '(' && c != ')') out.push_back(' ');
        space = false;
        out.push_back(c);
    }
    return out;
}

// Makes a default written as (0) or ((0)) read the same as a plain 0.
std::string strip_parens(std::string s) {
    while (s.size() >= 2 && s.front() == '(' && s.back() == ')') s = s.substr(1, s.size() - 2);
    return s;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
    return out;
}

// The bodies of every CHECK (...) in a CREATE TABLE text.
std::vector<std::string> checks_of(const std::string& sql) {
    std::vector<std::string> out;
    // The upper-case copy serves only to find the keyword in any case. It has the same length as
    // sql, so positions found in it are valid in the original text.
    std::string upper = sql;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    size_t pos = 0;
    while ((pos = upper.find("CHECK", pos)) != std::string::npos) {
        bool word_start = pos == 0 || !(std::isalnum(static_cast<unsigned char>(upper[pos - 1])) || upper[pos - 1] == '_');
        size_t open = pos + 5;
        while (open < sql.size() && std::isspace(static_cast<unsigned char>(sql[open]))) ++open;
        // Skips names that merely contain the word: "precheck" fails the word start, and "checked"
        // has a letter where the parenthesis must be.
        if (!word_start || open >= sql.size() || sql[open] != '(') {
            pos += 5;
            continue;
        }
        int depth = 0;
        size_t close = open;
        // Parentheses inside a string literal must not change the depth. A doubled quote within a
        // literal flips the flag twice and so leaves it as it was.
        bool in_string = false;
        for (; close < sql.size(); ++close) {
            char c = sql[close];
            if (c == '\'') in_string = !in_string;
            if (in_string) continue;
            if (c == '(') ++depth;
            if (c == ')' && --depth == 0) break;
        }
        out.push_back(normalise(sql.substr(open + 1, close - open - 1)));
        // If no closing parenthesis was found, close equals the text's length and the next search
        // ends the loop.
        pos = close;
    }
    return out;
}

std::vector<std::vector<std::string>> rows(db::Connection& conn, const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    auto stmt = conn.prepare(sql).value();
    while (stmt.step().value()) {
        std::vector<std::string> row;
        // NULL becomes the marker "\x01", which keeps it apart from empty text; describe_schema
        // tests for it to see whether a column has a default.
        for (int i = 0; i < stmt.column_count(); ++i) row.push_back(stmt.is_null(i) ? "\x01" : stmt.get_text(i));
        out.push_back(std::move(row));
    }
    return out;
}


}  // namespace

std::string describe_schema(db::Connection& conn) {
    auto tables = rows(conn, "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
    std::vector<std::string> virtual_names;
    for (const auto& t : tables)
        if (t[1].starts_with("CREATE VIRTUAL TABLE")) virtual_names.push_back(t[0]);
    auto is_shadow = [&](const std::string& name) {
        for (const auto& v : virtual_names)
            for (const char* suffix : {"_config", "_data", "_docsize", "_idx", "_content"})
                if (name == v + suffix) return true;
        return false;
    };

    std::vector<std::string> lines;
    for (const auto& t : tables) {
        const std::string& name = t[0];
        const std::string& sql = t[1];
        if (is_shadow(name)) continue;
        if (sql.starts_with("CREATE VIRTUAL TABLE")) {
            auto using_pos = sql.find("USING");
            // Starts at USING because the table name is already on the line.
            lines.push_back("virtual table " + name + " " + normalise(sql.substr(using_pos)));
            std::vector<std::string> shadows;
            for (const auto& s : tables)
                if (s[0].starts_with(name + "_") && is_shadow(s[0])) shadows.push_back(s[0]);
            lines.push_back("  shadow tables " + join(shadows));
            continue;
        }
        lines.push_back("table " + name);
        auto columns = rows(conn, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(" +
                                      std::string("'") + name + "')");
        int pk_count = 0;
        // The pk value is 0 outside the primary key and otherwise the column's position in it,
        // counted from 1.
        for (const auto& c : columns) pk_count += c[4] != "0";
        // Keyed by that position to give key order, not column order: for columns a, b with
        // PRIMARY KEY (b, a) it holds 1 -> b, 2 -> a and prints (b, a).
        std::map<int, std::string> pk_columns;
        bool autoincrement = sql.find("AUTOINCREMENT") != std::string::npos;
        for (const auto& c : columns) {
            std::string line = "  column " + c[0] + " " + c[1];
            if (c[2] == "1") line += " not null";
            if (c[3] != "\x01") line += " default " + strip_parens(c[3]);
            if (c[4] != "0") {
                if (pk_count == 1) line += std::string(" primary key") + (autoincrement ? " autoincrement" : "");
                pk_columns[std::stoi(c[4])] = c[0];
            }
            lines.push_back(line);
        }
        std::vector<std::string> extra;
        // A key of one column is already marked on its column line.
        if (pk_count > 1) {
            std::vector<std::string> names;
            for (const auto& [i, n] : pk_columns) names.push_back(n);
            extra.push_back("  primary key (" + join(names) + ")");
        }
        for (const auto& fk : rows(conn, "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list('" + name + "')")) {
            std::string line = "  foreign key " + fk[0] + " -> " + fk[1] + "." + fk[2];
            if (fk[3] != "NO ACTION") line += " on delete " + fk[3];
            extra.push_back(line);
        }
        for (const auto& ix : rows(conn, "SELECT name, \"unique\", origin, partial FROM pragma_index_list('" + name + "')")) {
            std::vector<std::string> cols;
            for (const auto& c : rows(conn, "SELECT name, \"desc\" FROM pragma_index_xinfo('" + ix[0] + "') WHERE key = 1 ORDER BY seqno"))
                cols.push_back(c[0] + (c[1] == "1" ? " DESC" : ""));
            if (ix[2] == "u") extra.push_back("  unique (" + join(cols) + ")");
            // Origin "c" is a CREATE INDEX, "u" a UNIQUE constraint and "pk" a primary key.
            // Constraint indexes have names generated by SQLite, so uniques are described by
            // columns alone, and the key has been written above.
            if (ix[2] != "c") continue;
            std::string line = "  index " + ix[0] + (ix[1] == "1" ? " unique" : "") + " (" + join(cols) + ")";
            if (ix[3] == "1") {
                auto index_sql = rows(conn, "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = '" + ix[0] + "'");
                std::smatch m;
                static const std::regex where_re(R"(\bWHERE\b([\s\S]*)$)", std::regex::icase);
                if (!index_sql.empty() && std::regex_search(index_sql[0][0], m, where_re))
                    line += " where " + normalise(m[1].str());
            }
            extra.push_back(line);
        }
        for (const auto& c : checks_of(sql)) extra.push_back("  check (" + c + ")");
        for (const auto& tr : rows(conn, "SELECT name FROM sqlite_master WHERE type = 'trigger' AND tbl_name = '" + name + "'"))
            extra.push_back("  trigger " + tr[0]);
        // Same order as the golden file: keys, uniques, checks, indexes, triggers, each sorted.
        auto rank = [](const std::string& l) {
            for (auto [prefix, r] : {std::pair{"  primary key", 0}, {"  foreign key", 1}, {"  unique", 2}, {"  check", 3},
                                     {"  index", 4}, {"  trigger", 5}})
                if (l.starts_with(prefix)) return r;
            return 6;
        };
        std::sort(extra.begin(), extra.end(), [&](const std::string& a, const std::string& b) {
            return std::pair(rank(a), a) < std::pair(rank(b), b);
        });
        lines.insert(lines.end(), extra.begin(), extra.end());
    }
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

}  // namespace quorlen::testing
