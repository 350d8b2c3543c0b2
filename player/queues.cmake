target_sources(lumevo_player PRIVATE ${CMAKE_CURRENT_LIST_DIR}/AVPacketQue.cpp ${CMAKE_CURRENT_LIST_DIR}/FrameQueue.cpp)
