/*
 * Checks a chat request body's content type and size, decodes it, and maps each failure to a
 * BodyRejection whose status and plain-text answer come from its kind. read_chat_request_body is
 * the entry point: is_json_content_type runs first, then the byte limit, then
 * ChatCompletionRequest::from_json, whose JsonReadError becomes a JsonSyntax or JsonData
 * rejection. The content-type check is a small cursor parser. take_token, skip_ows and take_quoted
 * each consume from the front of a string_view passed by reference, so the order of their calls
 * walks the value from left to right.
 */
#include "api_types/body.hpp"

#include "text/ascii.hpp"

namespace tarnwick::api_types {

namespace {

// These are the HTTP token characters: letters, digits and the listed punctuation. '/', ';', '=',
// space and quotes are not among them, so each of these ends a token.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

using text::iequals;

// Takes a token from the front of s; empty when none stands there.
std::string_view take_token(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && is_token_char(s[n])) ++n;
  std::string_view t = s.substr(0, n);
  s.remove_prefix(n);
  return t;
}

// Optional whitespace here is only space and tab.
void skip_ows(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// A quoted string with backslash escapes; false when it does not close.
bool take_quoted(std::string_view& s) {
  // The loop starts at 1 because s[0] is the opening quote the caller already saw. A backslash
  // skips the next character, so an escaped quote does not close the string. A backslash as the
  // last character pushes i past the end, and the string counts as unclosed.
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      // On success s is left just past the closing quote.
      s.remove_prefix(i + 1);
      return true;
    }
  }
  return false;
}

}  // namespace

bool is_json_content_type(std::string_view value) {
  // Any byte below space other than tab, and anything above '~' (DEL and every non-ASCII byte,
  // whether char is signed or not), rejects the value before parsing starts.
  for (const char c : value) {
    if (c != '\t' && (c < ' ' || c > '~')) return false;
  }
  std::string_view s = value;
  const std::string_view type = take_token(s);
  // No whitespace is allowed before the type or around the slash: "application /json" stops at the
  // space and fails here.
  if (type.empty() || s.empty() || s.front() != '/') return false;
  s.remove_prefix(1);
  const std::string_view subtype = take_token(s);
  if (subtype.empty()) return false;
  // Parameters: *( OWS ";" OWS name "=" ( token / quoted-string ) ) OWS
  for (;;) {
    skip_ows(s);
    if (s.empty()) break;
    if (s.front() != ';') return false;
    s.remove_prefix(1);
    skip_ows(s);
    // Each parameter needs a name token directly followed by '='. So "; charset" alone, or "; =x",
    // fails.
    if (take_token(s).empty() || s.empty() || s.front() != '=') return false;
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '"') {
      if (!take_quoted(s)) return false;
    } else if (take_token(s).empty()) {
      return false;
    }
  }
  constexpr std::string_view kSuffix = "+json";
  // Only the type and subtype decide the result; the parameters were checked for form and then
  // dropped. For example, "Application/Vnd.Api+JSON; charset=utf-8" has the subtype
  // "Vnd.Api+JSON", whose last five characters match "+json", so it passes. "text/json" fails on
  // the type.
  return iequals(type, "application") &&
         (iequals(subtype, "json") ||
          (subtype.size() >= kSuffix.size() && iequals(subtype.substr(subtype.size() - kSuffix.size()), kSuffix)));
}

BodyRejection BodyRejection::from_json_error(const json::JsonReadError& error) {
  return BodyRejection(error.kind == json::JsonReadError::Kind::Data ? Kind::JsonData : Kind::JsonSyntax,
                       error.text());
}

unsigned BodyRejection::status() const {
  switch (kind_) {
    case Kind::UnsupportedContentType: return 415;
    case Kind::BodyTooLarge: return 413;
    case Kind::BodyReadFailed:
    case Kind::JsonSyntax: return 400;
    case Kind::JsonData: return 422;
  }
  // Reached only for a kind value outside the listed enumerators.
  return 400;
}

std::string BodyRejection::body_text() const {
  switch (kind_) {
    case Kind::UnsupportedContentType: return "Expected request with `Content-Type: application/json`";
    case Kind::BodyTooLarge: return "Failed to buffer the request body: length limit exceeded";
    case Kind::BodyReadFailed: return "Failed to buffer the request body: " + detail_;
    case Kind::JsonSyntax: return "Failed to parse the request body as JSON: " + detail_;
    case Kind::JsonData: return "Failed to deserialize the JSON body into the target type: " + detail_;
  }
  return detail_;
}

std::expected<ChatCompletionRequest, BodyRejection> read_chat_request_body(
    std::optional<std::string_view> content_type, std::string_view body) {
  if (!content_type || !is_json_content_type(*content_type)) {
    return std::unexpected(BodyRejection::unsupported_content_type());
  }
  if (body.size() > MAX_REQUEST_BODY_BYTES) return std::unexpected(BodyRejection::body_too_large());
  auto request = ChatCompletionRequest::from_json(body);
  if (!request) return std::unexpected(BodyRejection::from_json_error(request.error()));
  // The decoded request is moved out of the expected instead of being copied.
  return std::move(*request);
}

}  // namespace tarnwick::api_types
