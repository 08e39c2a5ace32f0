/*
 * Wraps the PCRE2 8-bit API. The constructor compiles the pattern once, in UTF mode with the
 * ANYCRLF newline convention, through a compile context that lives only for that call. The
 * compiled code is owned by code_ and freed by the destructor. search and for_each_match each
 * create their own match data per call, so calls on one Regex share only the compiled code. A
 * Match passed to a visitor views the subject and that call's match data, so it is valid only
 * while the visitor runs.
 */
#include "regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace sarn {

namespace {

struct MatchDataFree {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct ContextFree {
    void operator()(pcre2_compile_context* context) const { pcre2_compile_context_free(context); }
};

}  // namespace

Regex::Regex(std::string_view pattern) {
    std::unique_ptr<pcre2_compile_context, ContextFree> context(pcre2_compile_context_create(nullptr));
    if (!context || pcre2_set_newline(context.get(), PCRE2_NEWLINE_ANYCRLF) != 0)
        throw std::logic_error("cannot set up a regular expression");
    int error = 0;
    PCRE2_SIZE offset = 0;
    // The length is passed explicitly, so the pattern needs no terminating NUL. On failure, error
    // and offset say what went wrong and where.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF, &error, &offset,
                          context.get());
    if (!code_) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        throw std::logic_error("regular expression does not compile at " + std::to_string(offset) + ": " +
                               reinterpret_cast<const char*>(message));
    }
}

Regex::~Regex() { pcre2_code_free(code_); }

std::string_view Regex::Match::group(const char* name) const {
    const int number = pcre2_substring_number_from_name(regex_.code_, reinterpret_cast<PCRE2_SPTR>(name));
    if (number < 0) throw std::logic_error(std::string("no group named ") + name);
    // Group n occupies ovector slots 2n and 2n+1. Example: (?<k>\w+)=(?<v>\d+) on "ab=12" makes v
    // number 2 with slots 3 and 5, so substr(3, 2) gives "12".
    const size_t start = ovector_[2 * number];
    if (start == PCRE2_UNSET) return {};
    return subject_.substr(start, ovector_[2 * number + 1] - start);
}

bool Regex::search(std::string_view subject) const {
    std::unique_ptr<pcre2_match_data, MatchDataFree> data(pcre2_match_data_create_from_pattern(code_, nullptr));
    if (!data) throw std::bad_alloc();
    const int rc =
        pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data.get(), nullptr);
    // Any failure other than no match throws rather than reading as false. One such failure is a
    // subject that is not valid UTF-8 under PCRE2_UTF.
    if (rc < 0 && rc != PCRE2_ERROR_NOMATCH)
        throw std::logic_error("regular expression match failed: " + std::to_string(rc));
    return rc >= 0;
}

void Regex::for_each_match(std::string_view subject, const std::function<void(const Match&)>& visit) const {
    std::unique_ptr<pcre2_match_data, MatchDataFree> data(pcre2_match_data_create_from_pattern(code_, nullptr));
    if (!data) throw std::bad_alloc();
    size_t from = 0;
    // from may equal the size, so an empty match at the end is still seen. "x*" on "ab" visits
    // empty matches at 0, 1 and 2; from then becomes 3 and the loop ends.
    while (from <= subject.size()) {
        const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from, 0,
                                   data.get(), nullptr);
        if (rc == PCRE2_ERROR_NOMATCH) return;
        if (rc < 0) throw std::logic_error("regular expression match failed: " + std::to_string(rc));
        const size_t* ovector = pcre2_get_ovector_pointer(data.get());
        visit(Match(*this, subject, ovector));
        // An empty match would find itself again: step over one character.
        from = ovector[1] > ovector[0] ? ovector[1] : ovector[1] + 1;
        while (from < subject.size() && (static_cast<unsigned char>(subject[from]) & 0xC0) == 0x80) ++from;
    }
}

}  // namespace sarn
