# The frame sources are built in directly: the frame reader needs only the
# common layer, and this keeps the target free of the consensus libraries.
tw_fuzz(wire_frame ${CMAKE_CURRENT_LIST_DIR}/wire_frame.cc
        ${PROJECT_SOURCE_DIR}/components/wire/frame.cc ${PROJECT_SOURCE_DIR}/components/wire/frame_io.cc
        DEPS tw_common)
