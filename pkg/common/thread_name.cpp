/*
 * Cuts the name because pthread_setname_np rejects more than 15 bytes.
 */
#include "pkg/common/thread_name.h"

#include <pthread.h>

#include <string>

namespace vorn {

void NameThisThread(std::string_view name) {
  std::string n(name.substr(0, 15));
  pthread_setname_np(pthread_self(), n.c_str());
}

}  // namespace vorn
