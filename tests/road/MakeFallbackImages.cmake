# Makes the one image the whole-road and clone tests read when the shared
# image fixture is not part of the build: a FAT32 volume with a label.
#   cmake -DOUT=<folder> -P MakeFallbackImages.cmake
file(MAKE_DIRECTORY ${OUT})
set(image ${OUT}/fat32_label.img)
file(REMOVE ${image})
execute_process(COMMAND mkfs.fat -C -F 32 -n ROADLABEL -i 1234ABCD ${image} 34000
                RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE error)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "mkfs.fat failed: ${error}")
endif()
