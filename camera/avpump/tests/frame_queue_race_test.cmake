# The concurrent push/drain test runs as built, and (in a build that is not
# sanitized as a whole) once more under ThreadSanitizer and once under
# AddressSanitizer, with the queue compiled into the test itself.
set(_fq_dir ${CMAKE_CURRENT_SOURCE_DIR})
cam_add_test(NAME avpump_frame_queue_race_test SOURCES ${_fq_dir}/tests/frame_queue_race_test.cpp
             LIBS avpump_core)
if(NOT CAM_SANITIZE AND NOT CAM_TSAN AND NOT CAM_MEMCHECK)
  foreach(_san IN ITEMS thread address)
    set(_name avpump_frame_queue_race_${_san}_test)
    cam_add_test(NAME ${_name}
                 SOURCES ${_fq_dir}/tests/frame_queue_race_test.cpp ${_fq_dir}/src/frame_queue.cpp
                 LIBS camutil cambase)
    target_include_directories(${_name} PRIVATE ${_fq_dir}/include)
    target_compile_options(${_name} PRIVATE -fsanitize=${_san} -fno-omit-frame-pointer)
    target_link_options(${_name} PRIVATE -fsanitize=${_san})
  endforeach()
endif()
