"""Finding the ZelkParser shared library and declaring its C interface."""

import ctypes
import ctypes.util
import os
import sys

ULONG = ctypes.c_uint32  # every length is 32-bit at the interface
P = ctypes.c_void_p      # a ZelkParser*
UCHAR = ctypes.c_ubyte
USHORT = ctypes.c_ushort
UCHAR_P = ctypes.POINTER(ctypes.c_ubyte)


class LibraryNotFound(OSError):
    """No ZelkParser library could be loaded; the message lists every place tried."""


def _names():
    if sys.platform == "win32":
        return ["ZelkParser.dll"]
    if sys.platform == "darwin":
        return ["libZelkParser.dylib"]
    return ["libZelkParser.so", "libZelkParser.so.2"]


def _load():
    tried = []
    env = os.environ.get("ZELKPARSER_LIBRARY")
    candidates = []
    if env:
        candidates.append(("ZELKPARSER_LIBRARY", env))
    here = os.path.dirname(os.path.abspath(__file__))
    for name in _names():
        candidates.append(("beside the package", os.path.join(here, name)))
    for name in _names():
        candidates.append(("the system loader", name))
    found = ctypes.util.find_library("ZelkParser")
    if found:
        candidates.append(("the system loader", found))
    for where, path in candidates:
        try:
            return ctypes.CDLL(path)
        except OSError as e:
            tried.append(f"  {path} ({where}): {e}")
    raise LibraryNotFound(
        "cannot load the ZelkParser library; set ZELKPARSER_LIBRARY to its path. Tried:\n" + "\n".join(tried))


lib = _load()


def _declare(name, restype, *argtypes):
    f = getattr(lib, name)
    f.restype = restype
    f.argtypes = list(argtypes)


_declare("zelk_alloc", P)
_declare("zelk_free", None, P)
_declare("zelk_version", ctypes.c_char_p)
_declare("zelk_get_cmd", USHORT, P)
_declare("zelk_get_seq", USHORT, P)
_declare("zelk_get_encrypt", UCHAR, P)
_declare("zelk_set_encrypt", None, P, UCHAR)
_declare("zelk_get_param_count", UCHAR, P)
_declare("zelk_set_header", None, P, USHORT, USHORT, UCHAR)
_declare("zelk_get_step", ctypes.c_int, P)
_declare("zelk_set_temp_path", None, P, ctypes.c_char_p)
_declare("zelk_reset", None, P, ctypes.c_int)
_declare("zelk_add_byte_param", None, P, UCHAR, UCHAR)
_declare("zelk_add_word_param", None, P, UCHAR, USHORT)
_declare("zelk_add_dword_param", None, P, UCHAR, ULONG)
_declare("zelk_add_data_param", None, P, UCHAR, ctypes.c_char_p, ULONG)
_declare("zelk_add_str_param", None, P, UCHAR, ctypes.c_char_p)
_declare("zelk_add_guid_param", None, P, UCHAR, ctypes.c_char_p)
_declare("zelk_add_file_param", None, P, UCHAR, ctypes.c_char_p)
_declare("zelk_add_variant_param", None, P, UCHAR, ctypes.c_void_p)
_declare("zelk_get_byte_param", ctypes.c_int, P, UCHAR, ctypes.POINTER(UCHAR))
_declare("zelk_get_word_param", ctypes.c_int, P, UCHAR, ctypes.POINTER(USHORT))
_declare("zelk_get_dword_param", ctypes.c_int, P, UCHAR, ctypes.POINTER(ULONG))
_declare("zelk_get_data_param", ctypes.c_int, P, UCHAR, ctypes.POINTER(UCHAR_P), ctypes.POINTER(ULONG))
_declare("zelk_get_guid_param", ctypes.c_int, P, UCHAR, ctypes.c_char_p)
_declare("zelk_get_file_param", ctypes.c_int, P, UCHAR, ctypes.POINTER(ctypes.c_char_p))
_declare("zelk_remove_param", None, P, UCHAR)
_declare("zelk_get_param_at", ctypes.c_int, P, ctypes.c_int, ctypes.POINTER(UCHAR), ctypes.POINTER(UCHAR))
_declare("zelk_stream_out", ctypes.c_int, P, ctypes.POINTER(UCHAR_P), ctypes.POINTER(ctypes.c_int))
_declare("zelk_stream_in", ctypes.c_int, P, ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(ctypes.c_int))
# The decoder hands a pointer into its chunk, not a copy of the chunk's rest.
_declare("zelk_stream_in_ex", ctypes.c_int, P, ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(ctypes.c_int))
_declare("zelk_set_key", None, P, ctypes.c_char_p)
_declare("zelk_get_error_code", ctypes.c_int, P)
_declare("zelk_get_error_offset", ULONG, P)
_declare("zelk_error_text", ctypes.c_char_p, ctypes.c_int)

# Steps, error codes and limits, as the C header numbers them.
STEP_ERROR = -1
STEP_DONE = 10
E_TABLE_FULL = 1
E_TOO_LONG = 2
E_NO_MEMORY = 3
E_BAD_ARGUMENT = 4
E_SHORT_BODY = 16
MAX_PARAMS = 128
MAX_BODY_LEN = 1024000
