/*
 * Cuts user messages to a line limit before they go upstream. compress_context walks the messages
 * in order. Non-user and empty ones are copied; each user message is rebuilt with content from
 * compressed_content. That function either flattens content to one text and truncates it, or keeps
 * image-bearing parts and truncates each text part. truncate_output uses count_lines to decide,
 * then copies whole lines after a header.
 */
#include "pipeline/compress.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "api_types/helpers.hpp"

namespace tarnwick::pipeline {

namespace {

std::uint64_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  auto feeds = static_cast<std::uint64_t>(std::ranges::count(text, '\n'));
  // Example: "a\nb" has one LF and two lines, "a\nb\n" has two LFs and still two lines, and "\n"
  // is one empty line.
  return text.back() == '\n' ? feeds : feeds + 1;
}

bool has_image(const api_types::MessageContent& content) {
  const auto* parts = std::get_if<api_types::MessageContent::Parts>(&content.value);
  // Only a part list can hold an image; plain text never does.
  return parts != nullptr && std::ranges::any_of(*parts, [](const api_types::ContentPart& p) {
           return std::holds_alternative<api_types::ContentPart::ImageUrl>(p.value);
         });
}

// With an image the parts stay, so the upstream sees what the user asked
// about; each text part is cut on its own. Otherwise one plain text.
api_types::MessageContent compressed_content(const api_types::MessageContent& content, std::uint64_t max_lines) {
  // Without an image the content becomes a single text, whatever form it had.
  if (!has_image(content)) return {truncate_output(api_types::text(content), max_lines)};
  api_types::MessageContent::Parts parts = std::get<api_types::MessageContent::Parts>(content.value);
  for (auto& part : parts) {
    if (auto* text = std::get_if<api_types::ContentPart::Text>(&part.value))
      text->text = truncate_output(text->text, max_lines);
  }
  return {std::move(parts)};
}

}  // namespace

std::string truncate_output(std::string_view text, std::uint64_t max_lines) {
  const std::uint64_t total = count_lines(text);
  // Empty text counts zero lines and always comes back as is; with max_lines 0, any non-empty text
  // yields only the header.
  if (total <= max_lines) return std::string(text);

  // Example: five lines with max_lines 2 give "[Output truncated: 5 lines -> showing first 2]\n"
  // followed by the first two lines.
  std::string out = fmt::format("[Output truncated: {} lines -> showing first {}]\n", total, max_lines);
  // total > max_lines, so each kept line has its LF.
  std::size_t start = 0;
  for (std::uint64_t kept = 0; kept < max_lines; ++kept) {
    const std::size_t feed = text.find('\n', start);
    std::string_view line = text.substr(start, feed - start);
    // A CRLF ending comes out as LF alone; a CR elsewhere in the line is copied.
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.append(line);
    out.push_back('\n');
    start = feed + 1;
  }
  return out;
}

std::vector<api_types::ChatMessage> compress_context(const std::vector<api_types::ChatMessage>& messages,
                                                     std::uint64_t max_lines) {
  std::vector<api_types::ChatMessage> out;
  out.reserve(messages.size());
  for (const auto& message : messages) {
    // A user message without content (null or absent) has nothing to cut.
    if (message.role != api_types::Role::User || api_types::has_no_content(message.content)) {
      out.push_back(api_types::clone(message));
      continue;
    }
    // Rebuilt field by field rather than cloned so the content can be replaced; name, tool_call_id
    // and any tool calls carry over.
    api_types::ChatMessage user;
    user.role = api_types::Role::User;
    user.content = compressed_content(message.content, max_lines);
    user.name = message.name;
    user.tool_call_id = message.tool_call_id;
    if (message.tool_calls) user.tool_calls = api_types::clone_tool_calls(*message.tool_calls);
    out.push_back(std::move(user));
  }
  return out;
}

}  // namespace tarnwick::pipeline
