# Makes the romfs test images with genromfs and embeds them in a header, so
# the tests read them on every target, emulated ones included.
#   cmake -DGENROMFS=<genromfs> -DOUT_DIR=<dir> -DHEADER=<file> -P genromfs_images.cmake
set(tree ${OUT_DIR}/genromfs_tree)
file(REMOVE_RECURSE ${tree} ${OUT_DIR}/genromfs_vol16)
file(MAKE_DIRECTORY ${tree}/models/sub ${tree}/images ${tree}/emptydir ${OUT_DIR}/genromfs_vol16)

file(WRITE ${tree}/a.txt "alpha\n")
file(WRITE ${tree}/empty.bin "")
file(WRITE ${tree}/models/x.bin "model-x")
file(WRITE ${tree}/models/sub/deep.txt "line one\r\nline two\n")
file(WRITE ${tree}/images/a.png "png-a")
file(WRITE ${tree}/images/a.b.png "png-ab")
file(WRITE ${tree}/images/.png "png-dot")
file(WRITE ${tree}/images/abc "abc")
# A hard link: both names share one file.
file(CREATE_LINK ${tree}/a.txt ${tree}/models/alias.txt)
# A symbolic link: a romfs type that lookups never match.
file(CREATE_LINK a.txt ${tree}/sym SYMBOLIC)

file(WRITE ${OUT_DIR}/genromfs_vol16/only.txt "sixteen")

execute_process(COMMAND ${GENROMFS} -f ${OUT_DIR}/genromfs_tree.img -d ${tree} -V ABCDEFGHIJKLMNO
  RESULT_VARIABLE rc1)
execute_process(COMMAND ${GENROMFS} -f ${OUT_DIR}/genromfs_vol16.img -d ${OUT_DIR}/genromfs_vol16 -V ABCDEFGHIJKLMNOP
  RESULT_VARIABLE rc2)
if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0)
  message(FATAL_ERROR "genromfs failed")
endif()

function(embed var file out)
  file(READ ${file} hex HEX)
  file(SIZE ${file} size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  set(${out} "${${out}}static unsigned char const ${var}[] = {\n${bytes}\n};\nstatic unsigned const ${var}Size = ${size};\n\n" PARENT_SCOPE)
endfunction()

set(text "// Made by genromfs_images.cmake; do not edit.\n\n")
embed(kGenromfsTree ${OUT_DIR}/genromfs_tree.img text)
embed(kGenromfsVolume16 ${OUT_DIR}/genromfs_vol16.img text)
file(WRITE ${HEADER}.tmp "${text}")
file(RENAME ${HEADER}.tmp ${HEADER})
