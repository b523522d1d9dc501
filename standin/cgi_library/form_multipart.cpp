// Text fields of multipart/form-data POST bodies (RFC 7578).
#include "cgi_request.h"
#include "http_text.h"

namespace cgilib {
namespace {

constexpr std::string_view kCrlf = "\r\n";

// A parameter value as it stands in a header: the text between the quotes
// of a quoted string, its escapes still in, or a bare token.
struct Param {
  std::string_view text;
  bool quoted;
};

// A backslash escapes a quote or a backslash in a quoted string (RFC 2045);
// before any other byte it is a byte of its own, as browsers write names.
bool escapes(std::string_view s, std::size_t i) {
  return s[i] == '\\' && i + 1 < s.size() &&
         (s[i + 1] == '"' || s[i + 1] == '\\');
}

// Where the quoted string that opens at `open` closes; npos if it never does.
std::size_t closing_quote(std::string_view s, std::size_t open) {
  for (std::size_t i = open + 1; i < s.size(); ++i) {
    if (escapes(s, i))
      ++i;
    else if (s[i] == '"')
      return i;
  }
  return std::string_view::npos;
}

// True when `p`, its escapes undone, is `s`.
bool param_is(const Param &p, std::string_view s) {
  if (!p.quoted) return p.text == s;
  std::size_t matched = 0;
  for (std::size_t i = 0; i < p.text.size(); ++i, ++matched) {
    if (escapes(p.text, i)) ++i;
    if (matched == s.size() || s[matched] != p.text[i]) return false;
  }
  return matched == s.size();
}

// Looks up parameter `name` in the "; name=value" list that follows the
// first token of a header value.
bool find_param(std::string_view header, std::string_view name, Param *value) {
  std::size_t pos = header.find(';');
  while (pos != std::string_view::npos && pos < header.size()) {
    ++pos;
    const std::size_t eq = header.find('=', pos);
    const std::size_t semi = header.find(';', pos);
    if (eq == std::string_view::npos) return false;
    // A parameter without a value.
    if (semi < eq) {
      pos = semi;
      continue;
    }
    const std::string_view key = trim(slice(header, pos, eq - pos));
    std::size_t start = header.find_first_not_of(kSpace, eq + 1);
    if (start == std::string_view::npos) start = header.size();
    Param val;
    std::size_t next;
    if (start < header.size() && header[start] == '"') {
      const std::size_t close = closing_quote(header, start);
      if (close == std::string_view::npos) return false;
      val = {slice(header, start + 1, close - start - 1), true};
      next = header.find(';', close);
    } else {
      next = header.find(';', start);
      val = {trim(slice(header, start,
                        next == std::string_view::npos ? std::string_view::npos
                                                       : next - start)),
             false};
    }
    if (iequals(key, name)) {
      *value = val;
      return true;
    }
    pos = next;
  }
  return false;
}

// Where the delimiter CR LF "--" boundary begins, from `from` on.
std::size_t find_delimiter(std::string_view body, std::string_view boundary,
                           std::size_t from) {
  for (std::size_t at = body.find("\r\n--", from); at != std::string_view::npos;
       at = body.find("\r\n--", at + 1)) {
    if (slice(body, at + 4, boundary.size()) == boundary) return at;
  }
  return std::string_view::npos;
}

// Calls visit(headers, data) for each part of a multipart body, in order,
// until visit returns true. Returns false when the body is malformed: no
// opening boundary, a part without the blank line after its headers, or a
// part cut off before the next boundary. A body that ends without the
// final "--boundary--" is malformed as well.
template <typename Visit>
bool walk_parts(std::string_view body, std::string_view boundary, Visit visit) {
  // `pos` is at the "--" of a boundary line; only the first may lack the
  // CR LF before it (anything before that is a preamble to skip).
  std::size_t pos = 0;
  if (slice(body, 0, 2) != "--" ||
      slice(body, 2, boundary.size()) != boundary) {
    pos = find_delimiter(body, boundary, 0);
    if (pos == std::string_view::npos) return false;
    pos += 2;
  }

  for (;;) {
    pos += 2 + boundary.size();
    if (slice(body, pos, 2) == "--") return true;
    pos = body.find_first_not_of(kSpace, pos);
    if (pos == std::string_view::npos || slice(body, pos, 2) != kCrlf)
      return false;
    pos += 2;

    std::string_view headers;
    if (slice(body, pos, 2) == kCrlf) {
      pos += 2;
    } else {
      const std::size_t end = body.find("\r\n\r\n", pos);
      if (end == std::string_view::npos) return false;
      headers = slice(body, pos, end + 2 - pos);
      pos = end + 4;
    }

    const std::size_t next = find_delimiter(body, boundary, pos);
    if (next == std::string_view::npos) return false;
    if (visit(headers, slice(body, pos, next - pos))) return true;
    pos = next + 2;
  }
}

// The name of a text field, from the part's Content-Disposition header;
// false for a file part (filename= or RFC 5987's filename*=) or a part
// without a name.
bool text_field_name(std::string_view headers, Param *name) {
  while (!headers.empty()) {
    const std::size_t end = headers.find(kCrlf);
    const std::string_view line = slice(headers, 0, end);
    headers = end == std::string_view::npos ? std::string_view()
                                            : slice(headers, end + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos ||
        !iequals(trim(slice(line, 0, colon)), "content-disposition"))
      continue;
    const std::string_view value = slice(line, colon + 1);
    Param ignored;
    if (!iequals(media_type(value), "form-data") ||
        find_param(value, "filename", &ignored) ||
        find_param(value, "filename*", &ignored))
      return false;
    return find_param(value, "name", name);
  }
  return false;
}

}  // namespace

bool multipart_boundary(std::string_view content_type,
                        std::string_view *boundary) {
  Param value;
  // No boundary character needs an escape (RFC 2046): one that has one is
  // no boundary.
  if (!iequals(media_type(content_type), "multipart/form-data") ||
      !find_param(content_type, "boundary", &value) || value.text.empty() ||
      value.text.size() > kBoundaryMax ||
      (value.quoted && value.text.find('\\') != std::string_view::npos))
    return false;
  *boundary = value.text;
  return true;
}

bool multipart_valid(std::string_view body, std::string_view boundary) {
  return walk_parts(body, boundary,
                    [](std::string_view, std::string_view) { return false; });
}

bool multipart_find(std::string_view body, std::string_view boundary,
                    std::string_view name, Field *out) {
  bool found = false;
  walk_parts(
      body, boundary, [&](std::string_view headers, std::string_view data) {
        Param field;
        if (!text_field_name(headers, &field) || !param_is(field, name) ||
            data.find('\0') != std::string_view::npos)
          return false;
        *out = Field{data, false};
        found = true;
        return true;
      });
  return found;
}

}  // namespace cgilib
