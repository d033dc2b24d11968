# Writes a text file with CR LF line ends, as Notepad shows it: the zip's
# LICENSE.txt, CHANGELOG.txt and THIRD_PARTY_NOTICES.txt (README.txt has its
# own script, readme_text.cmake). SOURCE and OUTPUT may be the same file.
#   cmake -DSOURCE=LICENSE -DOUTPUT=LICENSE.txt -P crlf_text.cmake
cmake_minimum_required(VERSION 3.25)
file(READ "${SOURCE}" text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUTPUT}" "${text}")
