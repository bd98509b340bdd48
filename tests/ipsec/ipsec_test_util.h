// Helpers shared by the IPsec model's tests.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

// The text of the runtime_error `f` throws; "(no exception)" otherwise.
inline std::string thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no exception)";
}
