/* Every constant of the interface, named once. The constants test lays each
 * out three times, as ZelkParser_c.h gives it to C, as ZelkParser_c.h gives it
 * to C++ and as ZelkParser.h gives it, and compares the tables; it also reads
 * both headers and fails when either declares a constant missing here. */
#ifndef ZELK_TESTS_CONSTANTS_H
#define ZELK_TESTS_CONSTANTS_H

#define ZELK_EACH_CONSTANT(X)                                                                    \
    X(PT_BYTE) X(PT_WORD) X(PT_DWORD) X(PT_DATA) X(PT_VARIANT) X(PT_GUID) X(PT_STR) X(PT_FILE)    \
    X(STEP_ERROR) X(STEP_IDLE) X(STEP_CIPHER) X(STEP_PARAM_HEAD) X(STEP_PARAM_VALUE) X(STEP_DONE) \
    X(MESSAGE_HEADER_SIZE) X(MAX_PARAMS) X(MAX_BODY_LEN) X(STREAM_BUFFER_SIZE)                    \
    X(ZELK_E_NONE) X(ZELK_E_TABLE_FULL) X(ZELK_E_TOO_LONG) X(ZELK_E_NO_MEMORY)                    \
    X(ZELK_E_BAD_ARGUMENT) X(ZELK_E_STATE) X(ZELK_E_FILE_OPEN) X(ZELK_E_FILE_READ)                \
    X(ZELK_E_FILE_CHANGED) X(ZELK_E_FILE_CREATE) X(ZELK_E_FILE_WRITE) X(ZELK_E_BAD_START)         \
    X(ZELK_E_BAD_COUNT) X(ZELK_E_BAD_TYPE) X(ZELK_E_BAD_LENGTH) X(ZELK_E_BAD_CIPHER)              \
    X(ZELK_E_SHORT_BODY) X(ZELK_E_BUFFER_TOO_SMALL) X(ZELK_E_BAD_VALUE) X(ZELK_E_INTERRUPTED)     \
    X(ZELK_E_LONG_BODY) X(ZELK_E_FILE_ENCIPHERED)

/* One constant as one translation unit sees it. size and is_signed describe
 * its type; C's enumerators are ints, so the C table leaves them 0. */
typedef struct {
    const char* name;
    long long value;
    unsigned size;
    int is_signed;
} ZelkConstant;

#if defined(__cplusplus)
extern "C" {
#endif
extern const ZelkConstant zelk_constants_c[];              /* constants_c.c */
#if defined(__cplusplus)
}
#endif

#endif
