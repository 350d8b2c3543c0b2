# Imports the static FFmpeg that scripts/build-ffmpeg.sh installed in FFMPEG_ROOT.
#   FFmpeg::FFmpeg   public headers and the libraries with their static dependencies
#   FFmpeg::Internal FFmpeg's internal headers, for our code that FFmpeg calls
if(NOT FFMPEG_ROOT)
  message(FATAL_ERROR "FFMPEG_ROOT is not set; build through scripts/build.sh")
endif()

find_package(PkgConfig REQUIRED)
set(_ffmpeg_modules libavdevice libavfilter libavformat libavcodec libswresample libswscale libavutil)
set(ENV{PKG_CONFIG_PATH} "${FFMPEG_ROOT}/lib/pkgconfig")
execute_process(
  COMMAND ${PKG_CONFIG_EXECUTABLE} --static --libs ${_ffmpeg_modules}
  OUTPUT_VARIABLE _ffmpeg_libs OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _ffmpeg_rc)
if(NOT _ffmpeg_rc EQUAL 0)
  message(FATAL_ERROR "pkg-config found no FFmpeg in ${FFMPEG_ROOT}")
endif()
separate_arguments(_ffmpeg_libs UNIX_COMMAND "${_ffmpeg_libs}")

add_library(FFmpeg::FFmpeg INTERFACE IMPORTED GLOBAL)
target_include_directories(FFmpeg::FFmpeg SYSTEM INTERFACE "${FFMPEG_ROOT}/include")
target_link_libraries(FFmpeg::FFmpeg INTERFACE ${_ffmpeg_libs})

add_library(FFmpeg::Internal INTERFACE IMPORTED GLOBAL)
target_include_directories(FFmpeg::Internal SYSTEM INTERFACE "${FFMPEG_ROOT}/include/ffmpeg-internal")
target_compile_definitions(FFmpeg::Internal INTERFACE HAVE_AV_CONFIG_H)
target_link_libraries(FFmpeg::Internal INTERFACE FFmpeg::FFmpeg)
