#pragma once
// What the HTTP front hands the service and what it sends back, the reply forms the routes
// use, and the decoding of a raw request target.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

// The target of every record the service logs.
inline constexpr const char* kTarget = "vorn_dut";

struct Request {
    std::string target;  // the raw request target: path and query, still escaped
    std::string remote;  // "address:port"
};

// The rest of a reply body, made while it is sent, its length known before: a large body is
// then never held whole by each connection that sends it.
class BodySource {
public:
    virtual ~BodySource() = default;
    virtual uint64_t size() const = 0;
    // The next bytes of the body into `chunk`, in place of what it held; empty at the end. False:
    // the body cannot be made as announced, and the connection has to end.
    virtual bool next(std::string& chunk) = 0;
};

struct Reply {
    int status;
    std::string content_type;  // empty: no Content-Type header
    std::string body;
    std::shared_ptr<BodySource> rest = {};  // when set, sent after `body`, once
};

// The body with its rest read out: for a reply that is not sent.
std::string whole_body(const Reply& reply);

// Reply forms.
Reply json_reply(std::string body);  // status 200 with JSON text made elsewhere
Reply success_response(const nlohmann::json& data);
Reply error_response(const std::string& message);
Reply text_error(const std::string& message);
Reply not_found();

// Request decoding, from the raw target.
std::string request_path(const std::string& target);
std::string request_query(const std::string& target);
// The value of the first "time" pair of the query, if there is one.
std::optional<std::string> time_parameter(const std::string& query);
// A client's text as a log message shows it: the first 1,024 bytes (cut back to a whole
// character) and "... (N bytes)" with the full length when it is longer, so that one request
// cannot grow the log by more than that.
inline constexpr size_t kLoggedClientBytes = 1024;
std::string log_excerpt(std::string_view text);
// Digits with an optional '+'; the error text says what is wrong.
std::expected<uint64_t, std::string> parse_u64(const std::string& text);

}  // namespace vorn
