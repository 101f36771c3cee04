/*
 * Wraps text in a marked block after breaking up copies of the tag name inside it.
 */
#include "agent/outside_content.h"

#include <fmt/format.h>

#include "core/text.h"
#include "core/uuid.h"

namespace qv::agent {
namespace {

constexpr std::string_view kOutsideTag = "outside-content";

}  // namespace

std::string wrap_outside_content(std::string_view text, std::string_view source) {
    std::string defused(text);
    // Lowering ASCII keeps every byte position, so a match here fits the copy: "Outside-Content"
    // loses its hyphen at offset 7 and becomes "Outside Content".
    const std::string lower = to_lower_ascii(text);
    for (std::size_t at = lower.find(kOutsideTag); at != std::string::npos; at = lower.find(kOutsideTag, at + 1))
        defused[at + kOutsideTag.find('-')] = ' ';
    const std::string mark = new_uuid_v4().substr(0, 13);
    return fmt::format("<{0} mark=\"{1}\" source=\"{2}\">\n{3}\n</{0} mark=\"{1}\">", kOutsideTag, mark,
                       replace_all(take_utf8_chars(source, 200), "\"", "%22"), defused);
}

}  // namespace qv::agent
