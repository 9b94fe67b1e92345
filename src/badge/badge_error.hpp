#pragma once
// An internal failure of the badge renderer: a record that lacks what the
// badge needs, a font or photo that cannot be used, a failing encoder.
#include <stdexcept>

namespace krl {

class BadgeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace krl
