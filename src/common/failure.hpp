#pragma once

#include <stdexcept>

namespace clocksync {

// Every failure of the program travels as this exception (or one of the standard library's) up to
// the run sequence, the one place that catches. The text is for whoever debugs; users never see it.
class Failure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace clocksync
