// The library's C interface (ZelkParser_c.h) as the runtime calls it:
// cdecl, and only blittable arguments, so that nothing is converted on the
// way: strings go as zero-terminated UTF-8 byte arrays, lengths and body
// sizes as 32-bit values (ZELK_ULONG is 32 bits in every build).
using System;
using System.Runtime.InteropServices;

namespace ZelkParser
{
    internal static class Native
    {
        // ZelkParser.dll on Windows, libZelkParser.so elsewhere.
        private const string Lib = "ZelkParser";
        private const CallingConvention Cdecl = CallingConvention.Cdecl;

        internal const int StepError = -1;
        internal const int StepDone = 10;

        [DllImport(Lib, CallingConvention = Cdecl)] internal static extern IntPtr zelk_alloc();
        [DllImport(Lib, CallingConvention = Cdecl)] internal static extern void zelk_free(IntPtr p);
        [DllImport(Lib, CallingConvention = Cdecl)] internal static extern IntPtr zelk_version();
        [DllImport(Lib, CallingConvention = Cdecl)] internal static extern IntPtr zelk_error_text(int code);

        [DllImport(Lib, CallingConvention = Cdecl)] internal static extern ushort zelk_get_cmd(ZelkHandle p);
        [DllImport(Lib, CallingConvention = Cdecl)] internal static extern ushort zelk_get_seq(ZelkHandle p);
        [DllImport(Lib, CallingConvention = Cdecl)] internal static extern byte zelk_get_encrypt(ZelkHandle p);
        [DllImport(Lib, CallingConvention = Cdecl)] internal static extern void zelk_set_encrypt(ZelkHandle p, byte encrypt);
        [DllImport(Lib, CallingConvention = Cdecl)] internal static extern byte zelk_get_param_count(ZelkHandle p);
        [DllImport(Lib, CallingConvention = Cdecl)] internal static extern void zelk_set_header(ZelkHandle p, ushort cmd, ushort seq, byte encrypt);
        [DllImport(Lib, CallingConvention = Cdecl)] internal static extern void zelk_set_temp_path(ZelkHandle p, byte[] path);
        [DllImport(Lib, CallingConvention = Cdecl)] internal static extern void zelk_reset(ZelkHandle p, int keepMessage);

        [DllImport(Lib, CallingConvention = Cdecl)] internal static extern void zelk_add_byte_param(ZelkHandle p, byte id, byte value);
        [DllImport(Lib, CallingConvention = Cdecl)] internal static extern void zelk_add_word_param(ZelkHandle p, byte id, ushort value);
        [DllImport(Lib, CallingConvention = Cdecl)] internal static extern void zelk_add_dword_param(ZelkHandle p, byte id, uint value);
        [DllImport(Lib, CallingConvention = Cdecl)] internal static extern void zelk_add_data_param(ZelkHandle p, byte id, byte[] data, uint length);
        [DllImport(Lib, CallingConvention = Cdecl)] internal static extern void zelk_add_str_param(ZelkHandle p, byte id, byte[] str);
        [DllImport(Lib, CallingConvention = Cdecl)] internal static extern void zelk_add_guid_param(ZelkHandle p, byte id, byte[] guid);
        [DllImport(Lib, CallingConvention = Cdecl)] internal static extern void zelk_add_file_param(ZelkHandle p, byte id, byte[] fileName);
        [DllImport(Lib, CallingConvention = Cdecl)] internal static extern void zelk_add_variant_param(ZelkHandle p, byte id, IntPtr value);

        [DllImport(Lib, CallingConvention = Cdecl)] internal static extern int zelk_get_param_at(ZelkHandle p, int index, out byte id, out byte type);
        [DllImport(Lib, CallingConvention = Cdecl)] internal static extern int zelk_get_byte_param(ZelkHandle p, byte id, out byte value);
        [DllImport(Lib, CallingConvention = Cdecl)] internal static extern int zelk_get_word_param(ZelkHandle p, byte id, out ushort value);
        [DllImport(Lib, CallingConvention = Cdecl)] internal static extern int zelk_get_dword_param(ZelkHandle p, byte id, out uint value);
        [DllImport(Lib, CallingConvention = Cdecl)] internal static extern int zelk_get_data_param(ZelkHandle p, byte id, out IntPtr data, out uint length);
        [DllImport(Lib, CallingConvention = Cdecl)] internal static extern int zelk_get_guid_param(ZelkHandle p, byte id, byte[] guid);
        [DllImport(Lib, CallingConvention = Cdecl)] internal static extern int zelk_get_file_param(ZelkHandle p, byte id, out IntPtr fileName);
        [DllImport(Lib, CallingConvention = Cdecl)] internal static extern void zelk_remove_param(ZelkHandle p, byte id);
        [DllImport(Lib, CallingConvention = Cdecl)] internal static extern byte zelk_get_param_type(ZelkHandle p, int id);

        [DllImport(Lib, CallingConvention = Cdecl)] internal static extern int zelk_stream_out(ZelkHandle p, out IntPtr data, out int length);
        [DllImport(Lib, CallingConvention = Cdecl)] internal static extern int zelk_stream_in_ex(ZelkHandle p, IntPtr data, int length, out int used);
        [DllImport(Lib, CallingConvention = Cdecl)] internal static extern void zelk_set_key(ZelkHandle p, byte[] key);

        [DllImport(Lib, CallingConvention = Cdecl)] internal static extern int zelk_get_error_code(ZelkHandle p);
        [DllImport(Lib, CallingConvention = Cdecl)] internal static extern uint zelk_get_error_offset(ZelkHandle p);

        internal static string Utf8At(IntPtr s)
        {
            if (s == IntPtr.Zero) return null;
            int n = 0;
            while (Marshal.ReadByte(s, n) != 0) ++n;
            var b = new byte[n];
            Marshal.Copy(s, b, 0, n);
            return System.Text.Encoding.UTF8.GetString(b);
        }

        // A zero-terminated UTF-8 copy of s, as the C calls take strings.
        internal static byte[] Utf8Z(string s)
        {
            var b = System.Text.Encoding.UTF8.GetBytes(s);
            Array.Resize(ref b, b.Length + 1);
            return b;
        }
    }

    /// <summary>One library object (a ZelkParser*), given back with zelk_free.</summary>
    public sealed class ZelkHandle : SafeHandle
    {
        private ZelkHandle() : base(IntPtr.Zero, true) { }

        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }

        protected override bool ReleaseHandle()
        {
            Native.zelk_free(handle);
            return true;
        }

        /// <summary>A new object; throws ZelkException (no memory) when none can be had.</summary>
        public static ZelkHandle Alloc()
        {
            var h = new ZelkHandle();
            h.SetHandle(Native.zelk_alloc());
            if (h.IsInvalid) throw new ZelkException(ErrorCode.NoMemory, "no parser object could be had");
            return h;
        }
    }
}
