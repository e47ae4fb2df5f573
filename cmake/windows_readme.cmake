# Writes the README of the Windows zip: the README's opening (what the tool
# does and which boxes it reaches) and the Windows page up to its build
# instructions, with CRLF line ends.
#   cmake -DINPUT=README.md -DWINDOWS=docs/windows.md -DOUTPUT=README.txt -P windows_readme.cmake
file(READ ${INPUT} text)
file(READ ${WINDOWS} page)
string(FIND "${text}" "\n## Quick start" introEnd)
string(FIND "${page}" "# Windows\n" windowsStart)
string(FIND "${page}" "\n## Building it here" windowsEnd)
if(introEnd LESS 0 OR NOT windowsStart EQUAL 0 OR windowsEnd LESS windowsStart)
  message(FATAL_ERROR "${INPUT} or ${WINDOWS}: the opening or the Windows part is not where it was")
endif()
string(SUBSTRING "${text}" 0 ${introEnd} intro)
string(SUBSTRING "${page}" 0 ${windowsEnd} windows)
string(REPLACE "\n" "\r\n" readme "${intro}\n\n${windows}\n")
file(WRITE ${OUTPUT} "${readme}")
