/*
 * Renders an Error two ways: debug wraps the kind name around the inner I/O error's debug text or
 * the quoted refusal text, while display gives only the plain message.
 */
#include "dornel/error.hpp"

#include "common/text.hpp"

namespace dornel {

std::string Error::debug() const {
    switch (kind_) {
        case Kind::Io: return "Io(" + io_->debug() + ")";
        case Kind::Canceled: return "Canceled(Canceled)";
        case Kind::Refused: return "Refused(" + common::debug_quote(text_) + ")";
    }
    return {};
}

std::string Error::display() const {
    switch (kind_) {
        case Kind::Io: return io_->display();
        case Kind::Canceled: return "Canceled";
        case Kind::Refused: return text_;
    }
    return {};
}

}  // namespace dornel
