// The console application's settings record. It has no fields yet.
#pragma once

namespace vorn::ui {

struct AppConfig {};

}  // namespace vorn::ui
