# Writes SHA256SUMS for the release files, in the format `sha256sum -c` reads.
#   cmake -DOUT=file -DFILES="a;b" -P write-sha256sums.cmake
set(lines "")
foreach(path IN LISTS FILES)
  file(SHA256 "${path}" hash)
  get_filename_component(name "${path}" NAME)
  string(APPEND lines "${hash}  ${name}\n")
endforeach()
file(WRITE "${OUT}" "${lines}")
