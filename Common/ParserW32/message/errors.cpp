// Why the last call failed: the object's record of it and the texts.
#include "ZelkParser.h"

// Both getters hand back the pair that CParserInternals::SetError stored last, and reading does
// not clear it. A successful Add leaves the pair alone, so a code may stem from an earlier call.
// Init puts both back, so Reset(0) forgets the reason, while Reset with a nonzero argument keeps
// it.
int CParser::GetErrorCode() { return m_Error; }
ZELK_ULONG CParser::GetErrorOffset() { return m_ErrorOffset; }

// Each result is a string literal, valid for the life of the program and not to be freed.
const char* ZelkErrorText(int code) {
    switch (code) {
        case ZELK_E_NONE: return "no error";
        // The limit is written out here, while MayAdd compares with MAX_PARAMS, so a change of
        // that constant must be carried into this text too.
        case ZELK_E_TABLE_FULL: return "the message already holds 128 parameters";
        case ZELK_E_TOO_LONG: return "a value or body is beyond the format's limits";
        case ZELK_E_NO_MEMORY: return "out of memory";
        case ZELK_E_BAD_ARGUMENT: return "a null pointer or a length out of range was passed";
        case ZELK_E_STATE: return "the call is not allowed in the object's current state";
        case ZELK_E_FILE_OPEN: return "a file to send cannot be opened";
        case ZELK_E_FILE_READ: return "a file being sent cannot be read";
        case ZELK_E_FILE_CHANGED: return "a file being sent is shorter or longer than when its length was sent";
        case ZELK_E_FILE_CREATE: return "a received file cannot be created in the temp directory";
        case ZELK_E_FILE_WRITE: return "a received file cannot be written";
        case ZELK_E_BAD_START: return "the message does not begin with the start byte 0x02";
        case ZELK_E_BAD_COUNT: return "the parameter count is above 128";
        case ZELK_E_BAD_TYPE: return "a parameter record has an unknown type";
        case ZELK_E_BAD_LENGTH: return "a length runs past the body or the format's limits";
        case ZELK_E_BAD_CIPHER:
            return "the enciphered body fails its checks: a wrong key or damage (the two cannot be told apart)";
        case ZELK_E_SHORT_BODY: return "the body ends before its last parameter record";
        case ZELK_E_BUFFER_TOO_SMALL: return "the buffer is too small for the message";
        case ZELK_E_BAD_VALUE: return "the value cannot be carried by its parameter type";
        case ZELK_E_INTERRUPTED: return "the stream was broken off: its parameters were released, removed or exchanged";
        case ZELK_E_LONG_BODY: return "the body goes on after its last parameter record";
        case ZELK_E_FILE_ENCIPHERED: return "a file parameter cannot travel in an enciphered message";
        // A code without a text still gives a printable string, so callers need no null check.
        default: return "unknown error code";
    }
}
