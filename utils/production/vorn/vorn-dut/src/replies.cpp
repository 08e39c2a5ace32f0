/*
 * Builds the service's replies: JSON bodies with status 200, a plain-text 500, an empty 404, and
 * the joining of a streamed reply into one string.
 */
#include "common/json_text.hpp"
#include "request.hpp"

namespace vorn {

namespace {
constexpr const char* kJson = "application/json; charset=utf-8";
}

Reply json_reply(std::string body) { return Reply{200, kJson, std::move(body)}; }

Reply success_response(const nlohmann::json& data) {
    // Both wrappers answer 200; an error is told only by the "status" field.
    return json_reply(common::to_json_text({{"data", data}, {"status", "success"}}));
}

Reply error_response(const std::string& message) {
    return json_reply(common::to_json_text({{"data", message}, {"status", "error"}}));
}

Reply text_error(const std::string& message) { return Reply{500, "text/plain; charset=utf-8", message}; }

Reply not_found() { return Reply{404, "", ""}; }

std::string whole_body(const Reply& reply) {
    std::string out = reply.body;
    if (!reply.rest) return out;
    // Stops at the first false from next() or the first empty chunk, so a failed stream gives what
    // was read until then.
    for (std::string chunk; reply.rest->next(chunk) && !chunk.empty();) out += chunk;
    return out;
}

}  // namespace vorn
