# Writes FOLDER/NAME.dll for every module: files that no loader can load,
# so that a test which finds one fails loudly.
file(MAKE_DIRECTORY ${FOLDER})
foreach(name KvFATFileSystemAnalyser Error Thread KvCommon)
  file(WRITE ${FOLDER}/${name}.dll "a decoy ${name}.dll, not a library\n")
endforeach()
