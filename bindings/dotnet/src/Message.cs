using System;
using System.Collections.Generic;
using System.Text;

namespace ZelkParser
{
    /// <summary>Parameter type codes as they travel.</summary>
    public enum ParamType : byte
    {
        Byte = 1, Word = 2, DWord = 3, Data = 16, Variant = 17, Guid = 18, Str = 19, File = 20
    }

    /// <summary>The library's reasons for a refusal (the ZELK_E_* numbers).</summary>
    public enum ErrorCode
    {
        None = 0, TableFull = 1, TooLong = 2, NoMemory = 3, BadArgument = 4, State = 5, FileOpen = 6, FileRead = 7,
        FileChanged = 8, FileCreate = 9, FileWrite = 10, BadStart = 11, BadCount = 12, BadType = 13, BadLength = 14,
        BadCipher = 15, ShortBody = 16, BufferTooSmall = 17, BadValue = 18, Interrupted = 19, LongBody = 20,
        FileEnciphered = 21
    }

    /// <summary>A message the library refused to build, encode or decode.</summary>
    public sealed class ZelkException : Exception
    {
        /// <summary>The library's reason (a ZELK_E_* number).</summary>
        public int Code { get; private set; }
        /// <summary>The library's sentence for Code.</summary>
        public string Reason { get; private set; }
        /// <summary>Byte offset in the message where the failing field starts; -1 when none.</summary>
        public long Offset { get; private set; }
        /// <summary>Offset of the message's first byte in the stream decoded; -1 when encoding.</summary>
        public long Position { get; private set; }

        internal ZelkException(int code, string detail, long offset = -1, long position = -1)
            : base(Describe(code, detail, offset, position))
        {
            Code = code;
            Reason = Codec.ErrorText(code);
            Offset = offset;
            Position = position;
        }

        internal ZelkException(ErrorCode code, string detail) : this((int)code, detail) { }

        private static string Describe(int code, string detail, long offset, long position)
        {
            var s = Codec.ErrorText(code);
            if (!string.IsNullOrEmpty(detail)) s = detail + ": " + s;
            if (position >= 0) s = "the message at stream offset " + position + ": " + s;
            if (offset >= 0) s += " (at byte " + offset + " of the message)";
            return s;
        }
    }

    /// <summary>A file parameter. Going out, Path names the file whose contents are sent
    /// (null sends an empty record). Coming in, Path is where the file was received (null for
    /// an empty record) and Size its length.</summary>
    public sealed class ZelkFile
    {
        public string Path { get; private set; }
        public uint Size { get; private set; }
        public ZelkFile(string path, uint size = 0) { Path = path; Size = size; }
    }

    /// <summary>One parameter: an id, its type and a value of the matching CLR type:
    /// byte, ushort, uint, byte[] (data), string (str), Guid, ZelkFile or ZelkVariant.
    /// A received str that is not UTF-8 text and one final zero byte (a zero alone, a zero
    /// inside, bytes that are not UTF-8, no final zero) has a null Value and its bytes in Raw;
    /// Terminated says whether its record ended in the zero. A received GUID of other than 16
    /// bytes has a null Value and its bytes in Raw.</summary>
    public sealed class Param
    {
        public byte Id { get; private set; }
        public ParamType Type { get; private set; }
        public object Value { get; private set; }
        /// <summary>For str and guid: the bytes as they travel (a string without its terminator).</summary>
        public byte[] Raw { get; private set; }
        /// <summary>For a received str: false when its record did not end in a zero byte (Raw
        /// then holds every byte of the record). True otherwise.</summary>
        public bool Terminated { get { return !unterminated; } }
        private bool unterminated;
        internal Param Unterminated()
        {
            unterminated = true;
            return this;
        }
        /// <summary>A str parameter whose record is exactly these bytes, without a final zero
        /// added (as a received one with Terminated false comes).</summary>
        public static Param StrRecord(byte id, byte[] record)
        {
            return new Param(id, ParamType.Str, null, record).Unterminated();
        }

        public Param(byte id, ParamType type, object value, byte[] raw = null)
        {
            Id = id;
            Type = type;
            Value = value;
            Raw = raw;
        }

        public byte AsByte() { return (byte)Value; }
        public ushort AsWord() { return (ushort)Value; }
        public uint AsDWord() { return (uint)Value; }
        public byte[] AsData() { return (byte[])Value; }
        public string AsString() { return (string)Value; }
        public Guid AsGuid() { return (Guid)Value; }
        public ZelkFile AsFile() { return (ZelkFile)Value; }
        public ZelkVariant AsVariant() { return (ZelkVariant)Value; }

        public override string ToString() { return Id + ":" + Type + "=" + Value; }
    }

    /// <summary>One message: its header and its parameters in order.</summary>
    public sealed class Message
    {
        public ushort Cmd { get; set; }
        public ushort Seq { get; set; }
        /// <summary>The flag byte as carried; not 0: the body is enciphered.</summary>
        public byte Encrypt { get; set; }
        public List<Param> Params { get; private set; }
        /// <summary>A received message that carries no records may announce some in its
        /// header: that count; 0 otherwise.</summary>
        public byte ParamCount { get; internal set; }

        public Message(ushort cmd, ushort seq = 0, byte encrypt = 0)
        {
            Cmd = cmd;
            Seq = seq;
            Encrypt = encrypt;
            Params = new List<Param>();
        }

        /// <summary>The first parameter under id, as the library's lookups find it; null for none.</summary>
        public Param Find(byte id)
        {
            foreach (var p in Params) if (p.Id == id) return p;
            return null;
        }
    }

    /// <summary>Builds a message with methods:
    /// <c>new MessageBuilder(0x0102, 7).Byte(1, 42).Str(4, "hi").Encode()</c>.</summary>
    public sealed class MessageBuilder
    {
        private readonly Message m;

        public MessageBuilder(ushort cmd, ushort seq = 0, byte encrypt = 0) { m = new Message(cmd, seq, encrypt); }

        private MessageBuilder Add(byte id, ParamType type, object value, byte[] raw = null)
        {
            m.Params.Add(new Param(id, type, value, raw));
            return this;
        }

        public MessageBuilder Byte(byte id, byte value) { return Add(id, ParamType.Byte, value); }
        public MessageBuilder Word(byte id, ushort value) { return Add(id, ParamType.Word, value); }
        public MessageBuilder DWord(byte id, uint value) { return Add(id, ParamType.DWord, value); }
        public MessageBuilder Data(byte id, byte[] value) { return Add(id, ParamType.Data, value ?? new byte[0]); }
        public MessageBuilder Str(byte id, string value) { return Add(id, ParamType.Str, value, Encoding.UTF8.GetBytes(value)); }
        /// <summary>A string of any bytes but zero, not necessarily UTF-8.</summary>
        public MessageBuilder Str(byte id, byte[] bytes) { return Add(id, ParamType.Str, null, bytes); }
        public MessageBuilder Guid(byte id, Guid value) { return Add(id, ParamType.Guid, value); }
        public MessageBuilder File(byte id, string path) { return Add(id, ParamType.File, new ZelkFile(path)); }
        public MessageBuilder Variant(byte id, ZelkVariant value) { return Add(id, ParamType.Variant, value); }

        public Message Build() { return m; }
        public byte[] Encode(byte[] key = null) { return Codec.Encode(m, key); }
    }
}
