// For tests: error_of(f) runs f and returns the malven::Error it throws. A
// call that throws none is a test failure (the returned error then says
// "(none)").
#pragma once

#include <gtest/gtest.h>

#include "support/error.hpp"

namespace malven {

template <class F>
Error error_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return Error("(none)");
}

}  // namespace malven
