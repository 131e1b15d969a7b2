using System;
using System.Collections.Generic;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;

namespace ZelkParser
{
    /// <summary>Encoding messages, and what the library says about itself.</summary>
    public static class Codec
    {
        public const int MaxParams = 128;
        public const int MaxBodyLen = 1024000;
        internal const int HeaderSize = 11;

        /// <summary>The library's version, "major.minor.patch".</summary>
        public static string Version { get { return Native.Utf8At(Native.zelk_version()); } }

        /// <summary>The library's short sentence for an error code.</summary>
        public static string ErrorText(int code) { return Native.Utf8At(Native.zelk_error_text(code)); }

        internal static ZelkException Failure(ZelkHandle p, string detail, bool withOffset, long position)
        {
            int code = Native.zelk_get_error_code(p);
            long offset = withOffset ? (long)Native.zelk_get_error_offset(p) : -1;
            return new ZelkException(code, detail, offset, position);
        }

        /// <summary>The wire bytes of a message. key (16 bytes) enciphers the body when
        /// m.Encrypt is not 0. Throws ZelkException when the library refuses the message.</summary>
        public static byte[] Encode(Message m, byte[] key = null)
        {
            if (m.Encrypt != 0 && (key == null || key.Length != 16))
                throw new ZelkException(ErrorCode.BadArgument, "an enciphered message needs a 16-byte key");
            var scratch = new List<string>();
            try
            {
                using (var p = ZelkHandle.Alloc())
                {
                    Native.zelk_set_header(p, m.Cmd, m.Seq, m.Encrypt);
                    var asSent = new Dictionary<int, byte>();
                    bool files = false;
                    for (int i = 0; i < m.Params.Count; ++i)
                    {
                        byte type = Add(p, m.Params[i], "parameter " + (i + 1) + " (id " + m.Params[i].Id + ")", scratch);
                        if (type != 0) asSent[i] = type;
                        files |= m.Params[i].Type == ParamType.File;
                    }
                    if (m.Encrypt != 0) Native.zelk_set_key(p, key);
                    // A file is never enciphered: the library refuses that message on the plain way.
                    if (asSent.Count > 0 && !(files && m.Encrypt != 0)) return SentAsTyped(p, m, key, asSent);
                    var wire = StreamOut(p);
                    if (wire == null) throw Failure(p, null, false, -1);
                    return wire;
                }
            }
            finally
            {
                foreach (var path in scratch) File.Delete(path);
            }
        }

        // Streams out p, whose slots in asSent were added as data, with those slots' own type
        // codes: the library's decoder takes such values from any peer and its encoder sends
        // them as they came. The plain message is streamed out and its type codes rewritten; an
        // enciphered one is then received into a second object, which streams it out enciphered.
        private static byte[] SentAsTyped(ZelkHandle p, Message m, byte[] key, Dictionary<int, byte> asSent)
        {
            Native.zelk_set_encrypt(p, 0);
            var wire = StreamOut(p);
            if (wire == null) throw Failure(p, null, false, -1);
            for (int at = 11, slot = 0; at < wire.Length; ++slot)
            {
                byte t = wire[at];
                byte typ;
                if (asSent.TryGetValue(slot, out typ)) wire[at] = typ;
                at += t == 1 ? 3 : t == 2 ? 4 : t == 3 ? 6 : 6 + (int)Le32(wire, at + 2);
            }
            if (m.Encrypt == 0) return wire;
            using (var again = ZelkHandle.Alloc())
            {
                var pin = GCHandle.Alloc(wire, GCHandleType.Pinned);
                try
                {
                    IntPtr at0 = pin.AddrOfPinnedObject();
                    for (int at = 0, step = 0; step != Native.StepDone;)
                    {
                        int used;
                        step = Native.zelk_stream_in_ex(again, at0 + at, wire.Length - at, out used);
                        if (step == Native.StepError || used <= 0 && step != Native.StepDone)
                            throw Failure(again, null, false, -1);
                        at += used;
                    }
                }
                finally
                {
                    pin.Free();
                }
                Native.zelk_reset(again, 1);
                Native.zelk_set_header(again, m.Cmd, m.Seq, m.Encrypt);
                Native.zelk_set_key(again, key);
                var out_ = StreamOut(again);
                if (out_ == null) throw Failure(again, null, false, -1);
                return out_;
            }
        }

        // Adds prm; gives the type code of a value no Add call makes, added as data to be sent
        // as it travels (see SentAsTyped), else 0.
        private static byte Add(ZelkHandle p, Param prm, string where, List<string> scratch)
        {
            int before = Native.zelk_get_param_count(p);
            byte id = prm.Id;
            byte[] asSent = null;
            if (prm.Type == ParamType.Str && prm.Value == null && prm.Raw != null)
            {
                // A record without its zero, or bytes before it that are a zero or nothing.
                if (!prm.Terminated) asSent = prm.Raw;
                else if (prm.Raw.Length == 0 || Array.IndexOf(prm.Raw, (byte)0) >= 0)
                {
                    asSent = new byte[prm.Raw.Length + 1];
                    Array.Copy(prm.Raw, asSent, prm.Raw.Length);
                }
            }
            else if (prm.Type == ParamType.Guid && !(prm.Value is Guid) && prm.Raw != null && prm.Raw.Length != 16)
                asSent = prm.Raw;
            if (asSent != null)
            {
                Native.zelk_add_data_param(p, id, asSent.Length == 0 ? new byte[1] : asSent, (uint)asSent.Length);
                if (Native.zelk_get_param_count(p) == before) throw Failure(p, where, false, -1);
                return (byte)prm.Type;
            }
            switch (prm.Type)
            {
                case ParamType.Byte: Native.zelk_add_byte_param(p, id, Convert.ToByte(prm.Value)); break;
                case ParamType.Word: Native.zelk_add_word_param(p, id, Convert.ToUInt16(prm.Value)); break;
                case ParamType.DWord: Native.zelk_add_dword_param(p, id, Convert.ToUInt32(prm.Value)); break;
                case ParamType.Data:
                    {
                        var d = (byte[])prm.Value;
                        Native.zelk_add_data_param(p, id, d.Length == 0 ? new byte[1] : d, (uint)d.Length);
                        break;
                    }
                case ParamType.Str:
                    {
                        var raw = prm.Raw ?? Encoding.UTF8.GetBytes((string)prm.Value);
                        if (Array.IndexOf(raw, (byte)0) >= 0)
                            throw new ZelkException(ErrorCode.BadArgument, where + ": a string cannot hold a zero byte");
                        var z = new byte[raw.Length + 1];
                        Array.Copy(raw, z, raw.Length);
                        Native.zelk_add_str_param(p, id, z);
                        break;
                    }
                case ParamType.Guid:
                    {
                        var g = prm.Value is Guid ? ((Guid)prm.Value).ToByteArray() : prm.Raw;
                        if (g == null || g.Length != 16)
                            throw new ZelkException(ErrorCode.BadArgument, where + ": a GUID has 16 bytes");
                        Native.zelk_add_guid_param(p, id, g);
                        break;
                    }
                case ParamType.File:
                    {
                        var path = ((ZelkFile)prm.Value).Path;
                        if (path == null)
                        {
                            // The library sends the contents of a named file: an empty one.
                            path = Path.GetTempFileName();
                            scratch.Add(path);
                        }
                        Native.zelk_add_file_param(p, id, Native.Utf8Z(path));
                        break;
                    }
                case ParamType.Variant:
                    if (!AddVariant(p, id, ((ZelkVariant)prm.Value).Blob))
                        throw new ZelkException(ErrorCode.BadValue, where + ": the VARIANT blob does not hold what its words say");
                    break;
                default:
                    throw new ZelkException(ErrorCode.BadArgument, where + ": no such type");
            }
            if (Native.zelk_get_param_count(p) == before) throw Failure(p, where, false, -1);
            return 0;
        }

        private static uint Le32(byte[] b, int at) { return (uint)(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24); }

        // Lays out the VARIANT a well-formed blob images, as the platform does (8 bytes, then
        // two pointers' room), with its string or SAFEARRAY, and adds it. The library copies what
        // it is given, so the blocks go as soon as the call returns. False when the blob does not
        // hold what its words say.
        private static bool AddVariant(ZelkHandle p, byte id, byte[] blob)
        {
            int n = blob.Length;
            if (n < 16) return false;
            int ptr = IntPtr.Size;
            ushort vt = (ushort)(blob[0] | blob[1] << 8);
            IntPtr v = Marshal.AllocHGlobal(8 + 2 * ptr);
            IntPtr owned = IntPtr.Zero;
            try
            {
                Marshal.Copy(new byte[8 + 2 * ptr], 0, v, 8 + 2 * ptr);
                Marshal.Copy(blob, 0, v, 8);
                if (vt == VT.BSTR)
                {
                    // A length prefix, the units, a zero unit; the library reads to the zero.
                    if (n < 18 || n % 2 != 0) return false;
                    owned = Marshal.AllocHGlobal(4 + n - 16);
                    Marshal.WriteInt32(owned, n - 18);
                    Marshal.Copy(blob, 16, owned + 4, n - 16);
                    Marshal.WriteIntPtr(v, 8, owned + 4);
                }
                else if ((vt & VT.Array) != 0)
                {
                    if (n < 40) return false;
                    uint off = Le32(blob, 16), len = Le32(blob, 20);
                    int dims = blob[24] | blob[25] << 8;
                    if (dims == 0 || 40 + 8L * dims > n || off != 40 + 8 * dims || off + (long)len != n) return false;
                    // cDims, fFeatures, cbElements, cLocks, then pvData at pointer alignment, then the bounds.
                    int pvAt = ptr == 8 ? 16 : 12, boundsAt = pvAt + ptr, head = boundsAt + 8 * dims;
                    owned = Marshal.AllocHGlobal(head + (int)len + 1);
                    Marshal.Copy(new byte[head], 0, owned, head);
                    Marshal.Copy(blob, 24, owned, 12);          // cDims, fFeatures, cbElements, cLocks
                    Marshal.WriteInt32(owned, 8, 0);            // no locks on a new array
                    Marshal.WriteIntPtr(owned, pvAt, len == 0 ? IntPtr.Zero : owned + head);
                    Marshal.Copy(blob, 40, owned + boundsAt, 8 * dims);
                    Marshal.Copy(blob, (int)off, owned + head, (int)len);
                    Marshal.WriteIntPtr(v, 8, owned);
                }
                else
                {
                    if (n != 16) return false;
                    Marshal.Copy(blob, 8, v + 8, 8);
                }
                Native.zelk_add_variant_param(p, id, v);
                return true;
            }
            finally
            {
                if (owned != IntPtr.Zero) Marshal.FreeHGlobal(owned);
                Marshal.FreeHGlobal(v);
            }
        }

        // The whole message, piece by piece; null when the library fails it.
        internal static byte[] StreamOut(ZelkHandle p)
        {
            var out_ = new MemoryStream();
            var piece = new byte[4096];
            for (;;)
            {
                IntPtr data;
                int n;
                int step = Native.zelk_stream_out(p, out data, out n);
                if (step == Native.StepError) return null;
                if (piece.Length < n) piece = new byte[n];
                Marshal.Copy(data, piece, 0, n);
                out_.Write(piece, 0, n);
                if (step == Native.StepDone) return out_.ToArray();
            }
        }

        /// <summary>The messages of a whole stream. Throws ZelkException when one is refused or
        /// the stream ends inside a message; no file the stream brought then stays in filesDir.</summary>
        public static List<Message> Decode(byte[] data, byte[] key = null, string filesDir = null)
        {
            var messages = new List<Message>();
            try
            {
                using (var d = new MessageDecoder(key, filesDir))
                {
                    d.Feed(new ArraySegment<byte>(data), messages);
                    if (d.Pending)
                        throw new ZelkException((int)ErrorCode.ShortBody, "the stream ends inside a message", -1, d.MessageStart);
                    return messages;
                }
            }
            catch (ZelkException)
            {
                // No message is given back, so none of their files may stay.
                foreach (var m in messages)
                    foreach (var prm in m.Params)
                        if (prm.Type == ParamType.File && prm.AsFile().Path != null) File.Delete(prm.AsFile().Path);
                throw;
            }
        }
    }

    // One parameter record of a plain body, read from its bytes: the order of the parameters,
    // strings with all their bytes and the blobs of VARIANTs, which the library's lookups by id
    // cannot give.
    internal struct Record
    {
        public byte Type, Id;
        public uint Length;
        public byte[] Value; // null for a file
    }

    // Fed the bytes of one message in order; collects the records of a plain body. File contents
    // are skipped; an enciphered body is only counted (Enciphered is then set, Records stays empty).
    internal sealed class Walker
    {
        private byte[] buf = new byte[64];
        private int held;
        private ulong skip;
        private int count = -1; // until the header is in
        public bool Enciphered;
        public readonly List<Record> Records = new List<Record>();

        private static int ScalarSize(byte t) { return t == 1 ? 1 : t == 2 ? 2 : t == 3 ? 4 : 0; }

        public void Feed(byte[] data, int at, int n)
        {
            while (n > 0)
            {
                if (skip > 0)
                {
                    int k = (int)Math.Min(skip, (ulong)n);
                    skip -= (ulong)k;
                    at += k;
                    n -= k;
                    continue;
                }
                // A slice at a time, so what is held while parsing stays small.
                int take = Math.Min(n, 1 << 16);
                if (held + take > buf.Length) Array.Resize(ref buf, Math.Max(buf.Length * 2, held + take));
                Buffer.BlockCopy(data, at, buf, held, take);
                held += take;
                at += take;
                n -= take;
                Parse();
            }
        }

        private void Parse()
        {
            var b = buf;
            int at = 0;
            if (count < 0)
            {
                if (held < Codec.HeaderSize) return;
                at = Codec.HeaderSize;
                int c = b[6];
                ulong bodyLen = (uint)(b[7] | b[8] << 8 | b[9] << 16 | b[10] << 24);
                // As the library reads it, a header without parameters or without a body is the
                // whole message.
                if (c == 0 || bodyLen == 0) count = 0;
                else if (b[5] != 0) { Enciphered = true; count = 0; skip = bodyLen; }
                else count = c;
            }
            while (Records.Count < count && held - at >= 2)
            {
                byte t = b[at], id = b[at + 1];
                int size = ScalarSize(t);
                if (size > 0)
                {
                    if (held - at < 2 + size) break;
                    Records.Add(new Record { Type = t, Id = id, Length = (uint)size, Value = Slice(b, at + 2, size) });
                    at += 2 + size;
                    continue;
                }
                if (held - at < 6) break;
                uint len = (uint)(b[at + 2] | b[at + 3] << 8 | b[at + 4] << 16 | b[at + 5] << 24);
                if (t == (byte)ParamType.File)
                {
                    // The contents are skipped: what is held now, the rest as it comes.
                    Records.Add(new Record { Type = t, Id = id, Length = len });
                    at += 6;
                    ulong k = Math.Min((ulong)(held - at), len);
                    at += (int)k;
                    skip = len - k;
                    if (skip > 0) break;
                    continue;
                }
                if ((ulong)(held - at) < 6 + (ulong)len) break;
                Records.Add(new Record { Type = t, Id = id, Length = len, Value = Slice(b, at + 6, (int)len) });
                at += 6 + (int)len;
            }
            if (Enciphered)
            {
                ulong k = Math.Min((ulong)(held - at), skip);
                at += (int)k;
                skip -= k;
            }
            Buffer.BlockCopy(b, at, b, 0, held - at);
            held -= at;
        }

        private static byte[] Slice(byte[] b, int at, int n)
        {
            var s = new byte[n];
            Buffer.BlockCopy(b, at, s, 0, n);
            return s;
        }
    }

    /// <summary>Takes a stream of messages back to back in chunks of any size: byte arrays or
    /// segments of them. Received files go into filesDir (default: the current directory) under
    /// new random names. Dispose it when done: it holds a library object and, mid-message, a
    /// partly received file, which disposing deletes.</summary>
    public sealed class MessageDecoder : IDisposable
    {
        private readonly byte[] key;
        private readonly string dir;
        private ZelkHandle p;
        private Walker walker;
        private long position;
        private long start;
        private bool failed;

        public MessageDecoder(byte[] key = null, string filesDir = null)
        {
            if (key != null && key.Length != 16) throw new ZelkException(ErrorCode.BadArgument, "a key has 16 bytes");
            this.key = key;
            dir = Path.GetFullPath(filesDir ?? Directory.GetCurrentDirectory());
        }

        /// <summary>The number of the stream's bytes taken so far.</summary>
        public long Position { get { return position; } }
        /// <summary>Where the message under way began in the stream.</summary>
        public long MessageStart { get { return start; } }
        /// <summary>True when a message has begun and not yet ended.</summary>
        public bool Pending { get { return walker != null && position > start; } }

        /// <summary>Feeds a chunk; every message that completes in it is added to output, in order.
        /// A refused message throws ZelkException (the messages before it are in output already),
        /// and the decoder takes nothing more.</summary>
        public void Feed(ArraySegment<byte> chunk, ICollection<Message> output)
        {
            if (failed) throw new InvalidOperationException("the decoder refused a message and takes nothing more");
            if (chunk.Count == 0) return;
            if (p == null)
            {
                p = ZelkHandle.Alloc();
                if (key != null) Native.zelk_set_key(p, key);
                // The library puts the separator between directory and name.
                Native.zelk_set_temp_path(p, Native.Utf8Z(dir));
            }
            var pin = GCHandle.Alloc(chunk.Array, GCHandleType.Pinned);
            try
            {
                IntPtr at0 = pin.AddrOfPinnedObject();
                int at = chunk.Offset, end = chunk.Offset + chunk.Count;
                while (at < end)
                {
                    if (walker == null)
                    {
                        walker = new Walker();
                        start = position;
                    }
                    int used;
                    int step = Native.zelk_stream_in_ex(p, at0 + at, end - at, out used);
                    walker.Feed(chunk.Array, at, used);
                    at += used;
                    position += used;
                    if (step == Native.StepError)
                    {
                        var e = Codec.Failure(p, null, true, start);
                        failed = true;
                        RemoveMessageFiles();
                        Release();
                        throw e;
                    }
                    if (step == Native.StepDone)
                    {
                        output.Add(Received());
                        Native.zelk_reset(p, 0);
                        walker = null;
                    }
                    else if (used == 0) break;
                }
            }
            finally
            {
                pin.Free();
            }
        }

        /// <summary>Feeds a whole array; the messages that complete in it.</summary>
        public List<Message> Feed(byte[] chunk)
        {
            var list = new List<Message>();
            Feed(new ArraySegment<byte>(chunk), list);
            return list;
        }

        // The message just completed, taken out of the library object in the order the library
        // lists its parameters. Lookups go by id, the first slot with the id deciding; taking each
        // parameter out once read brings duplicates in wire order. Strings and VARIANTs come from
        // the walker's records: the getters give a string only up to its first zero byte, and no
        // VARIANT blob at all.
        private Message Received()
        {
            var records = walker.Enciphered ? PlainRecords() : walker.Records;
            var m = new Message(Native.zelk_get_cmd(p), Native.zelk_get_seq(p), Native.zelk_get_encrypt(p));
            byte count = Native.zelk_get_param_count(p);
            for (int k = 0; ; ++k)
            {
                byte id, type;
                if (Native.zelk_get_param_at(p, 0, out id, out type) == 0) break;
                byte[] raw = k < records.Count && records[k].Id == id && records[k].Type == type ? records[k].Value : null;
                Param prm;
                switch ((ParamType)type)
                {
                    case ParamType.Byte:
                        {
                            byte v;
                            Native.zelk_get_byte_param(p, id, out v);
                            prm = new Param(id, ParamType.Byte, v);
                            break;
                        }
                    case ParamType.Word:
                        {
                            ushort v;
                            Native.zelk_get_word_param(p, id, out v);
                            prm = new Param(id, ParamType.Word, v);
                            break;
                        }
                    case ParamType.DWord:
                        {
                            uint v;
                            Native.zelk_get_dword_param(p, id, out v);
                            prm = new Param(id, ParamType.DWord, v);
                            break;
                        }
                    case ParamType.Data:
                        {
                            IntPtr data;
                            uint n;
                            var v = new byte[0];
                            if (Native.zelk_get_data_param(p, id, out data, out n) != 0 && data != IntPtr.Zero)
                            {
                                v = new byte[n];
                                Marshal.Copy(data, v, 0, (int)n);
                            }
                            prm = new Param(id, ParamType.Data, v);
                            break;
                        }
                    case ParamType.Str:
                        {
                            // Text only when the record is characters and one final zero (or
                            // has no bytes): a zero alone, or no final zero, is kept as bytes.
                            var s = raw ?? new byte[0];
                            if (s.Length > 0 && s[s.Length - 1] != 0)
                            {
                                prm = new Param(id, ParamType.Str, null, s).Unterminated();
                                break;
                            }
                            bool zeroAlone = s.Length == 1;
                            if (s.Length > 0) Array.Resize(ref s, s.Length - 1);
                            prm = new Param(id, ParamType.Str, zeroAlone ? null : Utf8Text(s), s);
                            break;
                        }
                    case ParamType.Guid:
                        {
                            var g = new byte[16];
                            bool whole = Native.zelk_get_guid_param(p, id, g) != 0 && raw != null && raw.Length == 16;
                            prm = whole ? new Param(id, ParamType.Guid, new Guid(g), g)
                                        : new Param(id, ParamType.Guid, null, raw ?? new byte[0]);
                            break;
                        }
                    case ParamType.File:
                        {
                            IntPtr name;
                            string path = Native.zelk_get_file_param(p, id, out name) != 0 ? Native.Utf8At(name) : null;
                            uint size = k < records.Count ? records[k].Length : 0;
                            prm = new Param(id, ParamType.File, new ZelkFile(string.IsNullOrEmpty(path) ? null : path, size));
                            break;
                        }
                    default:
                        prm = new Param(id, ParamType.Variant, new ZelkVariant(raw ?? new byte[0]));
                        break;
                }
                m.Params.Add(prm);
                Native.zelk_remove_param(p, id);
            }
            if (m.Params.Count == 0) m.ParamCount = count;
            return m;
        }

        private static readonly Encoding StrictUtf8 = new UTF8Encoding(false, true);

        // The text of a string's bytes, or null when they are not UTF-8 or hold a zero byte.
        private static string Utf8Text(byte[] s)
        {
            if (Array.IndexOf(s, (byte)0) >= 0) return null;
            try { return StrictUtf8.GetString(s); }
            catch (ArgumentException) { return null; }
        }

        // The records of a received enciphered message, streamed out again as plain.
        private List<Record> PlainRecords()
        {
            byte flag = Native.zelk_get_encrypt(p);
            Native.zelk_set_encrypt(p, 0);
            Native.zelk_reset(p, 1);
            var wire = Codec.StreamOut(p) ?? new byte[0];
            Native.zelk_reset(p, 1);
            Native.zelk_set_encrypt(p, flag);
            var w = new Walker();
            w.Feed(wire, 0, wire.Length);
            return w.Records;
        }

        // The files of a message that is not given back (refused, or dropped before its end)
        // are deleted: they may have arrived whole, but no message names them to the host.
        // Rewinding first deletes a file that did not arrive whole.
        private void RemoveMessageFiles()
        {
            if (p == null || walker == null) return;
            Native.zelk_reset(p, 1);
            for (int id = 0; id < 256; ++id)
            {
                byte type;
                while ((type = Native.zelk_get_param_type(p, id)) != 0)
                {
                    IntPtr name;
                    if (type == (byte)ParamType.File && Native.zelk_get_file_param(p, (byte)id, out name) != 0)
                    {
                        var path = Native.Utf8At(name);
                        if (!string.IsNullOrEmpty(path))
                        {
                            try { File.Delete(path); }
                            catch (IOException) { }
                            catch (UnauthorizedAccessException) { }
                        }
                    }
                    Native.zelk_remove_param(p, (byte)id);
                }
            }
        }

        private void Release()
        {
            if (p != null) p.Dispose();
            p = null;
            walker = null;
        }

        /// <summary>Drops the message under way, deleting the files it received, whole or
        /// not: no message names them.</summary>
        public void Dispose()
        {
            RemoveMessageFiles();
            Release();
        }
    }
}
