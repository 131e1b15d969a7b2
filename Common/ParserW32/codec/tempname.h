// Names for received files.
#ifndef ZELKPARSER_CODEC_TEMPNAME_H
#define ZELKPARSER_CODEC_TEMPNAME_H

namespace zelk::codec {

// Writes into name (room for zelk::platform::kPathRoom characters) the
// directory, one path separator (added even when the directory already ends
// with one) and kTempNameLetters capital letters drawn from an unpredictable
// source, zero-terminated. Returns 0 when the directory's length plus 17
// exceeds that room, else 1. Whether the name is free is settled by creating
// the file exclusively.
int MakeTempFileName(const char* directory, char* name);

}  // namespace zelk::codec

#endif  // ZELKPARSER_CODEC_TEMPNAME_H
