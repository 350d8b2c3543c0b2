add_executable(queue_tests
  ${CMAKE_CURRENT_LIST_DIR}/packet_queue_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame_queue_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/queue_stress_test.cpp
)
target_link_libraries(queue_tests PRIVATE lumevo_player GTest::gtest_main Threads::Threads)
lumevo_discover_tests(queue_tests player)
