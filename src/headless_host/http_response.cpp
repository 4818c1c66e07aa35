/*
 * Builds the bytes that precede an answer's body: append_head takes the wording for the status
 * from reason_phrase, writes the fields in a fixed order and ends with the blank line, leaving the
 * body itself to the caller.
 */
#include "headless_host/http_response.h"

#include <charconv>

namespace quorlen::headless_host::http {

std::string_view reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 411: return "Length Required";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 416: return "Range Not Satisfiable";
        case 421: return "Misdirected Request";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        case 505: return "HTTP Version Not Supported";
        // Unlisted codes borrow a phrase by range, so 206 reads "OK", 409 "Bad Request" and 502
        // "Internal Server Error".
        default: return status < 300 ? "OK" : status < 500 ? "Bad Request" : "Internal Server Error";
    }
}

void append_head(std::string& out, const Response& response, std::size_t body_size, bool keep_alive,
                 int minor_version) {
    // A 64-bit size has at most 20 digits, so to_chars cannot run out of room and its error code
    // needs no check.
    char number[24];
    auto put_number = [&](std::size_t n) {
        auto end = std::to_chars(number, number + sizeof number, n).ptr;
        out.append(number, end);
    };
    out += "HTTP/1.1 ";
    put_number(static_cast<std::size_t>(response.status));
    out += ' ';
    out += reason_phrase(response.status);
    out += "\r\n";
    if (!response.content_type.empty()) {
        out += "Content-Type: ";
        out += response.content_type;
        out += "\r\n";
    }
    // Names and values go out unescaped, so they must hold no CR or LF, which would end the field
    // early.
    for (const auto& [name, value] : response.headers) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    out += "Content-Length: ";
    put_number(body_size);
    out += "\r\n";
    // HTTP/1.1 connections persist by default, so staying open needs a header only for minor
    // version 0.
    if (!keep_alive) out += "Connection: close\r\n";
    else if (minor_version == 0) out += "Connection: keep-alive\r\n";
    out += "\r\n";
}

}  // namespace quorlen::headless_host::http
