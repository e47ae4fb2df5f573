# Writes the README of the Windows zip: the README's opening (what the tool
# does and which boxes it reaches) and its "Windows" section up to the
# build instructions, with CRLF line ends.
#   cmake -DINPUT=README.md -DOUTPUT=README.txt -P windows_readme.cmake
file(READ ${INPUT} text)
string(FIND "${text}" "\n## Quick start" introEnd)
string(FIND "${text}" "\n## Windows\n" windowsStart)
string(FIND "${text}" "\n### Building it here" windowsEnd)
if(introEnd LESS 0 OR windowsStart LESS 0 OR windowsEnd LESS windowsStart)
  message(FATAL_ERROR "${INPUT}: the opening or the Windows section is not where it was")
endif()
string(SUBSTRING "${text}" 0 ${introEnd} intro)
math(EXPR windowsLength "${windowsEnd} - ${windowsStart}")
string(SUBSTRING "${text}" ${windowsStart} ${windowsLength} windows)
string(REPLACE "\n" "\r\n" readme "${intro}\n${windows}\n")
file(WRITE ${OUTPUT} "${readme}")
