/*
 * Parses a comma-separated list of log directives, each a bare level or target=level, into a
 * Filter, collecting a note for each entry it ignores instead of failing. Filter::level_for picks
 * the level of the longest directive covering a target and otherwise the bare level.
 * filter_from_env reads the list from the environment.
 */
#include "common/log_filter.hpp"

#include "common/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>

namespace common::log {

namespace {

std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    // Only ASCII white space is trimmed.
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::optional<LevelFilter> parse_level(std::string_view text) {
    constexpr std::array<std::pair<std::string_view, LevelFilter>, 6> kNames = {{
        {"off", LevelFilter::Off},
        {"error", LevelFilter::Error},
        {"warn", LevelFilter::Warn},
        {"info", LevelFilter::Info},
        {"debug", LevelFilter::Debug},
        {"trace", LevelFilter::Trace},
    }};
    for (auto [name, level] : kNames) {
        // Only the input side is lower-cased, so names match case-insensitively in ASCII: "WARN"
        // and "Warn" both give Warn.
        if (name.size() == text.size() && std::equal(name.begin(), name.end(), text.begin(), [](char a, char b) {
                return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
            }))
            return level;
    }
    return std::nullopt;
}

// Span and field selectors are not ours; reject them rather than silently match nothing.
bool valid_target(std::string_view target) {
    return std::none_of(target.begin(), target.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        // Control bytes, space, DEL, brackets, braces and the double quote make a target invalid.
        return u <= 0x20 || u == 0x7F || c == '[' || c == ']' || c == '{' || c == '}' || c == '"';
    });
}

bool covers(std::string_view directive, std::string_view target) {
    if (!target.starts_with(directive)) return false;
    // A directive covers its own target and those below it at a "::" boundary: "net" covers "net"
    // and "net::tcp" but not "network".
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

}  // namespace

struct FilterBuilder {
    static ParsedFilter parse(std::string_view text, LevelFilter default_level) {
        ParsedFilter out{Filter(default_level), {}};
        std::optional<LevelFilter> global;
        bool any_valid = false;
        auto note = [&](std::string_view entry, std::string_view reason) {
            // Quoted after lossy decoding, so a note stays valid UTF-8 whatever bytes the variable
            // held.
            out.notes.push_back(
                fmt::format("ignoring invalid ZELK_LOG directive {}: {}", debug_quote(utf8_lossy(entry)), reason));
        };
        size_t start = 0;
        // The <= lets the text after the last comma be read; after it start is size()+1 and the
        // loop ends, and empty text yields one empty entry that is skipped.
        while (start <= text.size()) {
            auto comma = text.find(',', start);
            if (comma == std::string_view::npos) comma = text.size();
            const auto entry = trim(text.substr(start, comma - start));
            start = comma + 1;
            // Empty entries, as in "info,,net=debug", are skipped without a note.
            if (entry.empty()) continue;

            const auto eq = entry.find('=');
            if (eq == std::string_view::npos) {
                if (auto level = parse_level(entry)) {
                    global = *level;  // a later bare level overrides an earlier one
                    any_valid = true;
                } else {
                    note(entry, "not a level");
                }
                continue;
            }
            const auto target = trim(entry.substr(0, eq));
            const auto level = parse_level(trim(entry.substr(eq + 1)));
            if (target.empty()) {
                note(entry, "empty target");
            } else if (!valid_target(target)) {
                note(entry, "invalid target");
            } else if (!level) {
                note(entry, "unknown level");
            } else {
                auto& list = out.filter.directives_;
                auto same = std::find_if(list.begin(), list.end(), [&](const auto& d) { return d.target == target; });
                // A repeated target keeps its first position but takes the later level.
                if (same != list.end())
                    same->level = *level;
                else
                    list.push_back({std::string(target), *level});
                any_valid = true;
            }
        }
        // Once any entry is valid, targets no directive covers get the bare level or Off, so
        // "net=debug" alone turns every other target off; with no valid entry the default level
        // stays.
        if (any_valid) out.filter.fallback_ = global.value_or(LevelFilter::Off);
        // Longest targets first, so level_for meets the most specific covering directive first:
        // with "net=info,net::tcp=trace", "net::tcp::conn" gets Trace.
        std::stable_sort(out.filter.directives_.begin(), out.filter.directives_.end(),
                         [](const auto& a, const auto& b) { return a.target.size() > b.target.size(); });
        return out;
    }
};

LevelFilter Filter::level_for(std::string_view target) const {
    for (const auto& d : directives_)
        if (covers(d.target, target)) return d.level;
    return fallback_;
}

LevelFilter Filter::max_level() const {
    LevelFilter most = fallback_;
    // The greatest value, by LevelFilter's own ordering, over the fallback and every directive.
    for (const auto& d : directives_) most = std::max(most, d.level);
    return most;
}

ParsedFilter parse_filter(std::string_view directives, LevelFilter default_level) {
    return FilterBuilder::parse(directives, default_level);
}

ParsedFilter filter_from_env(LevelFilter default_level) {
    const char* value = std::getenv("ZELK_LOG");
    // An unset variable parses like an empty one and so gives default_level.
    return parse_filter(value ? value : "", default_level);
}

}  // namespace common::log
