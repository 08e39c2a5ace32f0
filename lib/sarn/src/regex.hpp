#pragma once
// A compiled PCRE2 pattern: UTF-8 subjects, and "." matching neither carriage return nor line
// feed (newline convention ANYCRLF). Built once, then only read, from any thread.

#include <functional>
#include <string_view>

struct pcre2_real_code_8;

namespace sarn {

class Regex {
public:
    // A pattern that does not compile is a program error: std::logic_error.
    explicit Regex(std::string_view pattern);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    class Match {
    public:
        // The text of a named group; empty when the group took no part in the match.
        std::string_view group(const char* name) const;

    private:
        friend class Regex;
        Match(const Regex& regex, std::string_view subject, const size_t* ovector)
            : regex_(regex), subject_(subject), ovector_(ovector) {}
        const Regex& regex_;
        std::string_view subject_;
        const size_t* ovector_;
    };

    bool search(std::string_view subject) const;
    // Every match from left to right, each search starting where the previous match ended.
    void for_each_match(std::string_view subject, const std::function<void(const Match&)>& visit) const;

private:
    pcre2_real_code_8* code_;
};

}  // namespace sarn
