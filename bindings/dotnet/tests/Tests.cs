// Tests of the C# binding, run under Mono: each test is a method of Tests; the last line of
// the output is "N passed, N failed". Scratch files go into a folder named by ZELK_TEST_DIR
// (default: under the current directory), removed at the end.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Reflection;
using ZelkParser;

internal static class Check
{
    public static void That(bool ok, string what)
    {
        if (!ok) throw new Exception(what);
    }

    public static void Equal<T>(T want, T got, string what)
    {
        if (!EqualityComparer<T>.Default.Equals(want, got)) throw new Exception(what + ": " + got + ", want " + want);
    }

    public static void Bytes(byte[] want, byte[] got, string what)
    {
        if (want == null ? got != null : got == null || !want.SequenceEqual(got))
            throw new Exception(what + ": " + Hex(got) + ", want " + Hex(want));
    }

    public static ZelkException Throws(Action a, string what)
    {
        try { a(); }
        catch (ZelkException e) { return e; }
        throw new Exception(what + ": no ZelkException");
    }

    public static string Hex(byte[] b) { return b == null ? "null" : BitConverter.ToString(b).Replace("-", "").ToLowerInvariant(); }

    public static byte[] Unhex(string s)
    {
        var b = new byte[s.Length / 2];
        for (int i = 0; i < b.Length; ++i) b[i] = Convert.ToByte(s.Substring(2 * i, 2), 16);
        return b;
    }
}

internal static class Tests
{
    // The format's worked example: four parameters, 33 bytes.
    private const string ExampleHex = "020201070000041600000001012a0202123403030a0b0c0d130403000000686900";
    private static readonly byte[] Key = Check.Unhex("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
    private static string scratch;

    private static MessageBuilder Example(byte encrypt = 0)
    {
        return new MessageBuilder(258, 7, encrypt).Byte(1, 42).Word(2, 0x1234).DWord(3, 0x0A0B0C0D).Str(4, "hi");
    }

    // Every message of data, fed in chunks of n bytes (0: at once), the chunks being segments
    // in the middle of a larger array so that offsets are exercised.
    private static List<Message> DecodeIn(byte[] data, int n, byte[] key = null, string dir = null)
    {
        var messages = new List<Message>();
        using (var d = new MessageDecoder(key, dir ?? scratch))
        {
            var room = new byte[data.Length + 10];
            Array.Copy(data, 0, room, 5, data.Length);
            int step = n <= 0 ? data.Length : n;
            for (int at = 0; at < data.Length; at += step)
                d.Feed(new ArraySegment<byte>(room, 5 + at, Math.Min(step, data.Length - at)), messages);
            Check.That(!d.Pending, "a message left pending");
        }
        return messages;
    }

    private static void SameParams(Message want, Message got, string what)
    {
        Check.Equal(want.Cmd, got.Cmd, what + " cmd");
        Check.Equal(want.Seq, got.Seq, what + " seq");
        Check.Equal(want.Encrypt, got.Encrypt, what + " encrypt");
        Check.Equal(want.Params.Count, got.Params.Count, what + " parameter count");
        for (int i = 0; i < want.Params.Count; ++i)
        {
            Param w = want.Params[i], g = got.Params[i];
            string at = what + ", parameter " + i;
            Check.Equal(w.Id, g.Id, at + " id");
            Check.Equal(w.Type, g.Type, at + " type");
            if (w.Type == ParamType.File) continue;
            if (w.Value is byte[]) Check.Bytes((byte[])w.Value, (byte[])g.Value, at);
            else if (w.Value is ZelkVariant) Check.Bytes(((ZelkVariant)w.Value).Blob, ((ZelkVariant)g.Value).Blob, at);
            else if (w.Value == null) Check.Bytes(w.Raw, g.Raw, at + " raw");
            else Check.Equal(w.Value, g.Value, at);
        }
    }

    public static void WorkedExample()
    {
        var wire = Example().Encode();
        Check.Equal(ExampleHex, Check.Hex(wire), "wire");
        foreach (var n in new[] { 0, 1, 5 })
        {
            var got = DecodeIn(wire, n);
            Check.Equal(1, got.Count, "messages");
            SameParams(Example().Build(), got[0], "reads of " + n);
            Check.Equal("hi", got[0].Find(4).AsString(), "str");
        }
    }

    // Every kind of value comes back with its CLR type and in the order sent, duplicate ids
    // included, however the stream is cut.
    public static void EveryTypeRoundTrips()
    {
        var src = Path.Combine(scratch, "src.bin");
        var content = Enumerable.Range(0, 20000).Select(i => (byte)(i * 7)).ToArray();
        File.WriteAllBytes(src, content);
        var recv = Directory.CreateDirectory(Path.Combine(scratch, "in")).FullName;
        var guid = new Guid("01234567-89AB-CDEF-0123-456789ABCDEF");
        var m = new MessageBuilder(9, 3).Byte(1, 255).Word(2, 0xFFFF).DWord(3, 0xFFFFFFFF)
            .Data(4, new byte[0]).Data(5, new byte[] { 0, 1, 2 }).Str(6, "").Str(7, new byte[] { 0xFF, 0xFE, 0x41 })
            .Str(17, "h\u00e9llo \U0001F600").Guid(8, guid)
            .Variant(9, ZelkVariant.FromScalar(VT.I4, -5)).Variant(10, ZelkVariant.FromScalar(VT.R8, 2.5))
            .Variant(11, ZelkVariant.FromScalar(VT.Bool, true)).Variant(12, ZelkVariant.FromScalar(VT.Empty, null))
            .Variant(13, ZelkVariant.FromString("h\u00e9llo \U0001F600"))
            .Variant(14, ZelkVariant.FromArray(VT.UI2, 1, new object[] { 0, 1, 65535 }))
            .File(15, src).File(16, null).Byte(1, 7).Build();
        var wire = Codec.Encode(m);
        foreach (var n in new[] { 0, 1, 4096, 9999 })
        {
            var got = DecodeIn(wire, n, null, recv);
            Check.Equal(1, got.Count, "messages");
            var g = got[0];
            SameParams(m, g, "reads of " + n);
            Check.That(g.Params[6].Value == null, "bytes that are not UTF-8 read as text");
            Check.Bytes(new byte[] { 0xFF, 0xFE, 0x41 }, g.Params[6].Raw, "raw string");
            var f = g.Find(15).AsFile();
            Check.Equal((uint)content.Length, f.Size, "file size");
            Check.Equal(recv, Path.GetDirectoryName(f.Path), "received into");
            Check.Bytes(content, File.ReadAllBytes(f.Path), "received file");
            File.Delete(f.Path);
            var empty = g.Find(16).AsFile();
            Check.That(empty.Path == null && empty.Size == 0, "an empty file record");
            Check.Equal((byte)7, g.Params.Last().AsByte(), "the duplicate id, in wire order");
        }
        object v;
        Check.That(m.Find(9).AsVariant().TryGetScalar(out v) && (long)v == -5, "VT_I4 reads back");
        string s;
        Check.That(m.Find(13).AsVariant().TryGetString(out s) && s == "h\u00e9llo \U0001F600", "VT_BSTR reads back");
        ushort vt;
        int lb;
        object[] e;
        Check.That(m.Find(14).AsVariant().TryGetArray(out vt, out lb, out e) && vt == VT.UI2 && lb == 1
                   && e.Cast<ulong>().SequenceEqual(new ulong[] { 0, 1, 65535 }), "array reads back");
    }

    public static void EncipheredBody()
    {
        // Enciphered by another implementation of the body cipher.
        var fixture = Check.Unhex("0202010700010420000000ce134d3e1a44182bd4b06f65a6d12bffbcfcd183ff332e85a7977d66be7f15b6");
        var want = Example(1).Build();
        SameParams(want, DecodeIn(fixture, 3, Key)[0], "fixture");
        SameParams(want, DecodeIn(Codec.Encode(want, Key), 0, Key)[0], "own encoding");
        var wrong = (byte[])Key.Clone();
        wrong[0] ^= 1;
        Check.Equal(15, Check.Throws(() => DecodeIn(fixture, 0, wrong), "wrong key").Code, "wrong key");
        Check.Equal((int)ErrorCode.BadArgument, Check.Throws(() => Codec.Encode(want), "no key").Code, "no key");
    }

    // A refused message stops the stream: the messages before it come out, the exception says
    // where the refused one starts and which of its bytes failed.
    public static void Refusals()
    {
        var good = Check.Unhex(ExampleHex);
        var cases = new[]
        {
            new { Name = "bad start byte", Wire = good.Concat(new byte[] { 3 }).ToArray(), Code = 11, Offset = 0L, Position = 33L },
            new { Name = "count above 128", Wire = good.Concat(Check.Unhex("0201000100008101000000")).ToArray(), Code = 12, Offset = 6L, Position = 33L },
            new { Name = "unknown type", Wire = Check.Unhex("0201000100000103000000070100"), Code = 13, Offset = 11L, Position = 0L },
            new { Name = "data past the length limit", Wire = Check.Unhex("020100010000010a000000100101a00f00000000"), Code = 2, Offset = 13L, Position = 0L },
        };
        foreach (var c in cases)
        {
            foreach (var n in new[] { 0, 1 })
            {
                var before = new List<Message>();
                var e = Check.Throws(() =>
                {
                    using (var d = new MessageDecoder(null, scratch))
                        for (int at = 0; at < c.Wire.Length; at += n == 0 ? c.Wire.Length : n)
                            d.Feed(new ArraySegment<byte>(c.Wire, at, n == 0 ? c.Wire.Length : 1), before);
                }, c.Name);
                string what = c.Name + ", reads of " + n;
                Check.Equal(c.Code, e.Code, what + " code");
                Check.Equal(c.Offset, e.Offset, what + " offset");
                Check.Equal(c.Position, e.Position, what + " position");
                Check.That(!string.IsNullOrEmpty(e.Reason), what + " reason");
                Check.Equal((int)(c.Position / 33), before.Count, what + " messages before");
            }
        }
        foreach (var cut in new[] { 5, 20 })
        {
            var e = Check.Throws(() => Codec.Decode(good.Take(cut).ToArray(), null, scratch), "cut at " + cut);
            Check.Equal((int)ErrorCode.ShortBody, e.Code, "cut at " + cut);
        }
    }

    public static void EncodeRefusals()
    {
        var full = new MessageBuilder(1, 1);
        for (int i = 0; i <= Codec.MaxParams; ++i) full.Byte((byte)i, 0);
        var cases = new[]
        {
            new { Name = "129 parameters", M = full.Build(), Code = ErrorCode.TableFull },
            new { Name = "a string with a zero byte", M = new MessageBuilder(1).Str(1, "a\0b").Build(), Code = ErrorCode.BadArgument },
            new { Name = "a damaged VARIANT blob", M = new MessageBuilder(1).Variant(1, new ZelkVariant(new byte[17])).Build(), Code = ErrorCode.BadValue },
            new { Name = "a missing file", M = new MessageBuilder(1).File(1, Path.Combine(scratch, "none")).Build(), Code = ErrorCode.FileOpen },
            new { Name = "a file in an enciphered message", M = new MessageBuilder(1, 0, 1).File(1, null).Build(), Code = ErrorCode.FileEnciphered },
            new { Name = "data past the length limit", M = new MessageBuilder(1).Data(1, new byte[Codec.MaxBodyLen + 1]).Build(), Code = ErrorCode.TooLong },
        };
        foreach (var c in cases)
        {
            var e = Check.Throws(() => Codec.Encode(c.M, Key), c.Name);
            Check.Equal((int)c.Code, e.Code, c.Name);
            Check.That(e.Offset == -1 && e.Position == -1 && e.Message.Contains(e.Reason), c.Name + ": the exception's fields");
        }
    }

    public static void VariantValues()
    {
        var bad = new[]
        {
            new { Vt = VT.I1, Value = (object)128 }, new { Vt = VT.I2, Value = (object)(-32769) },
            new { Vt = VT.UI1, Value = (object)256 }, new { Vt = VT.UI4, Value = (object)(-1) },
            new { Vt = VT.Bool, Value = (object)1 }, new { Vt = VT.R8, Value = (object)1 },
            new { Vt = VT.Empty, Value = (object)0 }, new { Vt = VT.BSTR, Value = (object)"x" },
            new { Vt = VT.I8, Value = (object)ulong.MaxValue },
        };
        foreach (var c in bad)
        {
            bool refused = false;
            try { ZelkVariant.FromScalar(c.Vt, c.Value); }
            catch (ArgumentException) { refused = true; }
            Check.That(refused, "vt " + c.Vt + " with " + c.Value + " accepted");
        }
        Check.Bytes(Check.Unhex("1400000000000000ffffffffffffff7f"), ZelkVariant.FromScalar(VT.I8, long.MaxValue).Blob, "VT_I8 blob");
        Check.Bytes(Check.Unhex("150000000000000000000000000000ff"), ZelkVariant.FromScalar(VT.UI8, 0xFF00000000000000UL).Blob, "VT_UI8 blob");
        // Blobs a peer may send that no typed value reads.
        foreach (var h in new[] { "0b00000000000000010000000000000000", "030000000000000005000000000000000000",
                                  "0800000000000000000000000000000000d80000" })
        {
            var v = new ZelkVariant(Check.Unhex(h));
            object o;
            string s;
            ushort vt;
            int lb;
            object[] e;
            Check.That(!v.TryGetScalar(out o) && !v.TryGetString(out s) && !v.TryGetArray(out vt, out lb, out e), h + " reads as a value");
        }
    }

    // A decoder disposed inside a file leaves nothing of it in the files folder, and one that
    // refused a message takes nothing more.
    public static void DisposeMidFileRemovesIt()
    {
        var src = Path.Combine(scratch, "src");
        File.WriteAllBytes(src, new byte[100000]);
        var wire = new MessageBuilder(1, 1).File(1, src).Encode();
        var recv = Directory.CreateDirectory(Path.Combine(scratch, "in")).FullName;
        var d = new MessageDecoder(null, recv);
        var got = new List<Message>();
        d.Feed(new ArraySegment<byte>(wire, 0, wire.Length / 2), got);
        Check.That(d.Pending && got.Count == 0, "a message under way");
        d.Dispose();
        Check.Equal(0, Directory.GetFileSystemEntries(recv).Length, "entries left in the files folder");

        using (var refused = new MessageDecoder(null, recv))
        {
            Check.Throws(() => refused.Feed(new byte[] { 3 }), "a bad start byte");
            bool stopped = false;
            try { refused.Feed(Check.Unhex(ExampleHex)); }
            catch (InvalidOperationException) { stopped = true; }
            Check.That(stopped, "a decoder took more after a refusal");
        }
    }

    private static byte[] Head(byte count, int bodyLen)
    {
        return new byte[] { 2, 7, 0, 1, 0, 0, count, (byte)bodyLen, (byte)(bodyLen >> 8), 0, 0 };
    }

    private static byte[] Cat(params byte[][] parts) { return parts.SelectMany(b => b).ToArray(); }

    // A message refused, or cut off, after one of its files arrived whole leaves none of its
    // files behind (no message names them); the message given back before it keeps its file.
    // Whole and byte by byte, through the decoder and through Codec.Decode (which gives back
    // nothing when it throws, so leaves no file at all).
    public static void MessageNotGivenBackLeavesNoFile()
    {
        var file = Cat(new byte[] { 20, 1, 10, 0, 0, 0 }, new byte[10]);
        var first = Cat(Head(1, file.Length), file);
        var refused = Cat(first, Head(2, file.Length + 3), file, new byte[] { 4, 2, 0 });
        var cut = Cat(first, Head(2, 2 * file.Length), file, file);
        cut = cut.Take(cut.Length - 5).ToArray();
        int run = 0;
        foreach (var stream in new[] { refused, cut })
            foreach (var step in new[] { 0, 1 })
            {
                var dir = Directory.CreateDirectory(Path.Combine(scratch, "in" + run++)).FullName;
                var got = new List<Message>();
                bool threw = false;
                using (var d = new MessageDecoder(null, dir))
                {
                    try
                    {
                        int n = step == 0 ? stream.Length : 1;
                        for (int at = 0; at < stream.Length; at += n) d.Feed(new ArraySegment<byte>(stream, at, n), got);
                    }
                    catch (ZelkException) { threw = true; }
                    Check.Equal(stream == refused, threw, "refused");
                    Check.Equal(stream == cut, d.Pending, "pending");
                }
                string what = (stream == refused ? "refused" : "cut off") + (step == 1 ? ", byte by byte" : "");
                Check.Equal(1, got.Count, what + ": messages given back");
                var left = Directory.GetFiles(dir);
                Check.Equal(1, left.Length, what + ": files left");
                Check.Equal(got[0].Params[0].AsFile().Path, left[0], what + ": the file left");

                var whole = Directory.CreateDirectory(Path.Combine(scratch, "in" + run++)).FullName;
                Check.Throws(() => Codec.Decode(stream, null, whole), what + ": Codec.Decode");
                Check.Equal(0, Directory.GetFiles(whole).Length, what + ": files left by Codec.Decode");
            }
    }

    // String records come back as text only when they are characters and one final zero (or
    // no bytes); otherwise as their bytes, with Terminated saying whether the zero was there.
    public static void StringRecordsKeepTheirBytes()
    {
        var cases = new[] {
            new { Rec = "", Text = "", Raw = "", Term = true },
            new { Rec = "686900", Text = "hi", Raw = "6869", Term = true },
            new { Rec = "00", Text = (string)null, Raw = "", Term = true },
            new { Rec = "610062" + "00", Text = (string)null, Raw = "610062", Term = true },
            new { Rec = "ff4100", Text = (string)null, Raw = "ff41", Term = true },
            new { Rec = "6869", Text = (string)null, Raw = "6869", Term = false },
        };
        foreach (var c in cases)
        {
            var rec = Check.Unhex(c.Rec);
            var wire = Cat(Head(1, 6 + rec.Length), new byte[] { 19, 1, (byte)rec.Length, 0, 0, 0 }, rec);
            foreach (var n in new[] { 0, 1 })
            {
                var p = DecodeIn(wire, n)[0].Params[0];
                Check.Equal(c.Text, p.Value as string, c.Rec + " text");
                Check.Equal(c.Raw, Check.Hex(p.Raw), c.Rec + " raw");
                Check.Equal(c.Term, p.Terminated, c.Rec + " terminated");
            }
        }
    }

    // What the decoder gives that no Add call makes (a string record of a zero alone or without
    // its zero, a GUID of another length) Encode sends as it came: the same bytes plain, the
    // same values enciphered.
    public static void ReceivedValuesGoBackAsTheyCame()
    {
        var wire = Cat(Head(5, 7 + 8 + 9 + 3 + 9), Check.Unhex("13010100000000"), Check.Unhex("130202000000" + "6869"),
            Check.Unhex("120303000000010203"), Check.Unhex("010409"), Check.Unhex("130503000000610062"));
        var m = DecodeIn(wire, 0)[0];
        Check.Bytes(wire, Codec.Encode(m), "plain");
        m.Encrypt = 1;
        var back = DecodeIn(Codec.Encode(m, Key), 1, Key)[0];
        for (int i = 0; i < m.Params.Count; ++i)
        {
            Check.Equal(m.Params[i].Terminated, back.Params[i].Terminated, "terminated " + i);
            if (m.Params[i].Value == null) Check.Bytes(m.Params[i].Raw, back.Params[i].Raw, "raw " + i);
            else Check.Equal(m.Params[i].Value, back.Params[i].Value, "value " + i);
        }
        var built = new Message(7, 1) { Params = { Param.StrRecord(2, Check.Unhex("686900")) } };
        Check.Bytes(Check.Unhex("130203000000686900"), Codec.Encode(built).Skip(11).ToArray(), "a record built with StrRecord");
    }

    private static int Main()
    {
        scratch = Path.GetFullPath(Environment.GetEnvironmentVariable("ZELK_TEST_DIR") ?? "zelk-dotnet-tests");
        int passed = 0, failed = 0;
        foreach (var t in typeof(Tests).GetMethods(BindingFlags.Public | BindingFlags.Static))
        {
            Directory.CreateDirectory(scratch);
            try
            {
                t.Invoke(null, null);
                Console.WriteLine("PASS " + t.Name);
                ++passed;
            }
            catch (TargetInvocationException e)
            {
                Console.WriteLine("FAIL " + t.Name + ": " + e.InnerException);
                ++failed;
            }
            finally
            {
                Directory.Delete(scratch, true);
            }
        }
        Console.WriteLine(passed + " passed, " + failed + " failed");
        return failed == 0 ? 0 : 1;
    }
}
