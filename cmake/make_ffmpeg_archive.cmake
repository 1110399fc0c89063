# cmake -P: packs this machine's ffmpeg and ffprobe into the archive that the
# managed installation expects (both at the top level of a zip, nothing
# else) and writes its size and digest as C definitions for the build.
#
#   -DFFMPEG= -DFFPROBE=  the executables (links are followed)
#   -DARCHIVE=            the zip to write
#   -DHEADER=             the definitions to write
#   -DSUFFIX=             the table key as a macro suffix (LINUX_AMD64)
foreach(v FFMPEG FFPROBE ARCHIVE HEADER SUFFIX)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "make_ffmpeg_archive: ${v} is not set")
  endif()
endforeach()

get_filename_component(out_dir "${ARCHIVE}" DIRECTORY)
set(pack "${out_dir}/.pack")
file(REMOVE_RECURSE "${pack}")
file(MAKE_DIRECTORY "${pack}")
file(REAL_PATH "${FFMPEG}" ffmpeg_real)
file(REAL_PATH "${FFPROBE}" ffprobe_real)
file(COPY_FILE "${ffmpeg_real}" "${pack}/ffmpeg")
file(COPY_FILE "${ffprobe_real}" "${pack}/ffprobe")
file(CHMOD "${pack}/ffmpeg" "${pack}/ffprobe" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(REMOVE "${ARCHIVE}.tmp")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cf "${ARCHIVE}.tmp" --format=zip -- ffmpeg ffprobe
                WORKING_DIRECTORY "${pack}" RESULT_VARIABLE failed)
file(REMOVE_RECURSE "${pack}")
if(failed)
  message(FATAL_ERROR "make_ffmpeg_archive: packing ${ARCHIVE} failed")
endif()
file(RENAME "${ARCHIVE}.tmp" "${ARCHIVE}")

file(SHA256 "${ARCHIVE}" digest)
file(SIZE "${ARCHIVE}" size)
file(WRITE "${HEADER}.tmp"
     "// Generated from ${ARCHIVE}; do not edit.\n"
     "#define ZELMAR_FFMPEG_SHA256_${SUFFIX} \"${digest}\"\n"
     "#define ZELMAR_FFMPEG_SIZE_${SUFFIX} ${size}\n")
file(RENAME "${HEADER}.tmp" "${HEADER}")
