# The OpenRPC console (included by CMakeLists.txt beside this file):
# the model over the loaded documents with the JSON-RPC calls, and the
# controller of GET /rpcui and POST /api/rpcui/execute.
add_library(ui_openrpc STATIC
  ${CMAKE_CURRENT_LIST_DIR}/models/openrpc_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/controllers/openrpc_controller.cpp)
target_link_libraries(ui_openrpc PUBLIC web openrpc http netio common)

vorn_test(ui_openrpc_test
  ${CMAKE_CURRENT_LIST_DIR}/models/openrpc_manager_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/controllers/openrpc_controller_test.cpp
  LIBS ui_openrpc)
