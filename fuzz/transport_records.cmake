# The record layer's sources are built in directly, as for wire_frame, so
# the target needs only the common and noise layers.
tw_fuzz(transport_records ${CMAKE_CURRENT_LIST_DIR}/transport_records.cc
        ${PROJECT_SOURCE_DIR}/components/transport/encrypted_stream.cc
        ${PROJECT_SOURCE_DIR}/components/wire/frame.cc ${PROJECT_SOURCE_DIR}/components/wire/frame_io.cc
        DEPS tw_platform_noise tw_common)
