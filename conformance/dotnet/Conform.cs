// The C# binding (bindings/dotnet) as a program under test of the conformance kit, through its
// public interface only: Codec.Encode and MessageDecoder. Requests and replies are length-prefixed JSON
// on standard input and output (conformance/PROTOCOL.md); messages are in the JSON form of the
// zelk tool.
using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Linq;
using System.Text;
using ZelkParser;

namespace ZelkConform
{
    using Obj = Dictionary<string, object>;

    // A message the JSON form cannot express; the library is not asked.
    internal sealed class FormException : Exception
    {
        public FormException(string text) : base(text) { }
    }

    internal static class Program
    {
        private static Obj Read(Stream s)
        {
            var head = ReadExactly(s, 4);
            if (head == null) return null;
            int n = head[0] << 24 | head[1] << 16 | head[2] << 8 | head[3];
            var body = ReadExactly(s, n);
            if (body == null) return null;
            return (Obj)Json.Parse(Encoding.UTF8.GetString(body));
        }

        private static byte[] ReadExactly(Stream s, int n)
        {
            var b = new byte[n];
            for (int at = 0; at < n;)
            {
                int k = s.Read(b, at, n - at);
                if (k <= 0) return null;
                at += k;
            }
            return b;
        }

        private static void Write(Stream s, Obj reply)
        {
            var body = Encoding.UTF8.GetBytes(Json.Write(reply));
            int n = body.Length;
            s.Write(new[] { (byte)(n >> 24), (byte)(n >> 16), (byte)(n >> 8), (byte)n }, 0, 4);
            s.Write(body, 0, n);
            s.Flush();
        }

        private static ulong Unsigned(Obj o, string key, ulong top)
        {
            object v;
            var n = o.TryGetValue(key, out v) ? v as JsonNumber : null;
            ulong u;
            if (n == null || !n.IsInteger || !ulong.TryParse(n.Text, NumberStyles.None, CultureInfo.InvariantCulture, out u) || u > top)
                throw new FormException("\"" + key + "\" must be an integer in 0.." + top);
            return u;
        }

        private static byte[] Hex(string s)
        {
            if (s == null || s.Length % 2 != 0) throw new FormException("not well-formed hexadecimal");
            var b = new byte[s.Length / 2];
            for (int i = 0; i < b.Length; ++i)
            {
                int hi = Digit(s[2 * i]), lo = Digit(s[2 * i + 1]);
                if (hi < 0 || lo < 0) throw new FormException("not well-formed hexadecimal");
                b[i] = (byte)(hi << 4 | lo);
            }
            return b;
        }

        private static int Digit(char c)
        {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        }

        private static string ToHex(byte[] b)
        {
            var s = new StringBuilder(b.Length * 2);
            foreach (var x in b) s.Append(x.ToString("x2"));
            return s.ToString();
        }

        private static object Get(Obj o, string key)
        {
            object v;
            return o.TryGetValue(key, out v) ? v : null;
        }

        // A JSON value in the CLR type ZelkVariant.FromScalar takes for vt.
        private static object ScalarOf(ushort vt, object e)
        {
            switch (vt)
            {
                case VT.Empty:
                case VT.Null:
                    if (e != null) throw new FormException("VT_EMPTY and VT_NULL take no value");
                    return null;
                case VT.Bool:
                    if (!(e is bool)) throw new FormException("a VT_BOOL value is true or false");
                    return e;
            }
            var n = e as JsonNumber;
            if (n == null) throw new FormException("the value is not a number");
            if (vt == VT.R4 || vt == VT.R8 || vt == VT.Date)
            {
                double d = double.Parse(n.Text, NumberStyles.Float, CultureInfo.InvariantCulture);
                // Older runtimes read "-0.0" as positive zero.
                return d == 0 && n.Text.StartsWith("-", StringComparison.Ordinal) ? -0.0 : d;
            }
            if (!n.IsInteger) throw new FormException("the value is not a whole number");
            if (vt == VT.UI1 || vt == VT.UI2 || vt == VT.UI4 || vt == VT.UI8 || vt == VT.UInt)
            {
                ulong u;
                if (!ulong.TryParse(n.Text, NumberStyles.None, CultureInfo.InvariantCulture, out u))
                    throw new FormException("the value is not a whole number of 0 or more");
                return u;
            }
            long l;
            if (!long.TryParse(n.Text, NumberStyles.AllowLeadingSign, CultureInfo.InvariantCulture, out l))
                throw new FormException("the value is not a 64-bit whole number");
            return l;
        }

        private static ZelkVariant VariantOf(Obj q)
        {
            try
            {
                if (q.ContainsKey("blob_hex")) return new ZelkVariant(Hex(Get(q, "blob_hex") as string));
                var name = Get(q, "vt") as string ?? "";
                ushort vt;
                if (name == "VT_BSTR")
                {
                    var s = Get(q, "value") as string;
                    if (s == null) throw new FormException("a VT_BSTR variant needs a string value");
                    return ZelkVariant.FromString(s);
                }
                if (name.StartsWith("VT_ARRAY|", StringComparison.Ordinal))
                {
                    var list = Get(q, "elements") as List<object>;
                    if (!ZelkVariant.TryParseName(name.Substring(9), out vt) || list == null)
                        throw new FormException(name + " with elements is not an array the form builds");
                    long lbound = 0;
                    var lb = Get(q, "lbound") as JsonNumber;
                    if (lb != null && (!long.TryParse(lb.Text, out lbound) || lbound < int.MinValue || lbound > int.MaxValue))
                        throw new FormException("lbound is out of range");
                    return ZelkVariant.FromArray(vt, (int)lbound, list.Select(e => ScalarOf(vt, e)).ToList());
                }
                if (!ZelkVariant.TryParseName(name, out vt)) throw new FormException(name + " is not a VARIANT type the form builds");
                return ZelkVariant.FromScalar(vt, ScalarOf(vt, Get(q, "value")));
            }
            catch (ArgumentException e)
            {
                throw new FormException(e.Message);
            }
        }

        private static Message MessageOf(Obj m)
        {
            var msg = new Message((ushort)Unsigned(m, "cmd", 0xFFFF));
            if (m.ContainsKey("seq")) msg.Seq = (ushort)Unsigned(m, "seq", 0xFFFF);
            if (m.ContainsKey("encrypt")) msg.Encrypt = (byte)Unsigned(m, "encrypt", 0xFF);
            foreach (var item in Get(m, "params") as List<object> ?? new List<object>())
            {
                var q = item as Obj;
                if (q == null) throw new FormException("a parameter is an object");
                byte id = (byte)Unsigned(q, "id", 0xFF);
                Param p;
                switch (Get(q, "type") as string)
                {
                    case "byte": p = new Param(id, ParamType.Byte, (byte)Unsigned(q, "value", 0xFF)); break;
                    case "word": p = new Param(id, ParamType.Word, (ushort)Unsigned(q, "value", 0xFFFF)); break;
                    case "dword": p = new Param(id, ParamType.DWord, (uint)Unsigned(q, "value", 0xFFFFFFFF)); break;
                    case "data": p = new Param(id, ParamType.Data, Hex(Get(q, "hex") as string)); break;
                    case "str":
                        if (q.ContainsKey("wire_hex")) p = Param.StrRecord(id, Hex(Get(q, "wire_hex") as string));
                        else if (q.ContainsKey("hex")) p = new Param(id, ParamType.Str, null, Hex(Get(q, "hex") as string));
                        else
                        {
                            var s = Get(q, "value") as string;
                            if (s == null) throw new FormException("a str parameter needs value or hex");
                            p = new Param(id, ParamType.Str, s, Encoding.UTF8.GetBytes(s));
                        }
                        break;
                    case "guid":
                        if (q.ContainsKey("hex")) p = new Param(id, ParamType.Guid, null, Hex(Get(q, "hex") as string));
                        else
                        {
                            var s = Get(q, "value") as string ?? "";
                            var t = s.Length == 38 && s[0] == '{' && s[37] == '}' ? s.Substring(1, 36) : s;
                            Guid g;
                            if (t.Length != 36 || !Guid.TryParseExact(t, "D", out g))
                                throw new FormException(s + " is not a GUID like {01234567-89AB-CDEF-0123-456789ABCDEF}");
                            p = new Param(id, ParamType.Guid, g);
                        }
                        break;
                    case "file": p = new Param(id, ParamType.File, new ZelkFile(Get(q, "path") as string)); break;
                    case "variant": p = new Param(id, ParamType.Variant, VariantOf(q)); break;
                    default: throw new FormException("unknown type " + Get(q, "type"));
                }
                msg.Params.Add(p);
            }
            return msg;
        }

        private static byte[] KeyOf(Obj req)
        {
            var k = Get(req, "key") as string;
            return k == null ? null : Hex(k);
        }

        private static Obj Refused(Exception e)
        {
            var z = e as ZelkException;
            var r = new Obj { { "ok", false }, { "code", z != null ? z.Code : 0 }, { "offset", null }, { "error", e.Message } };
            if (z != null && z.Offset >= 0) r["offset"] = z.Offset;
            return r;
        }

        private static Obj Encode(Obj req)
        {
            try
            {
                var wire = Codec.Encode(MessageOf((Obj)Get(req, "message")), KeyOf(req));
                return new Obj { { "ok", true }, { "wire", ToHex(wire) } };
            }
            catch (Exception e) when (e is ZelkException || e is FormException)
            {
                return Refused(e);
            }
        }


        private static bool Finite(object v)
        {
            return !(v is double) || !double.IsNaN((double)v) && !double.IsInfinity((double)v);
        }

        // The structured form of a blob when building that form gives back the very same blob
        // (a sender's pointer words, which the library writes as zero, keep the blob as it
        // came), else the blob itself.
        private static void VariantJson(ZelkVariant v, Obj q)
        {
            var fields = new Obj();
            ZelkVariant rebuilt = null;
            object value;
            string text;
            ushort elem;
            int lbound;
            object[] elements;
            if (v.TryGetScalar(out value) && Finite(value))
            {
                fields["vt"] = ZelkVariant.NameOf(v.Vt);
                if (value != null) fields["value"] = value;
                rebuilt = ZelkVariant.FromScalar(v.Vt, value);
            }
            else if (v.TryGetString(out text) && text.IndexOf('\0') < 0)
            {
                fields["vt"] = "VT_BSTR";
                fields["value"] = text;
                rebuilt = ZelkVariant.FromString(text);
            }
            else if (v.TryGetArray(out elem, out lbound, out elements) && elements.All(Finite))
            {
                fields["vt"] = "VT_ARRAY|" + ZelkVariant.NameOf(elem);
                fields["lbound"] = lbound;
                fields["elements"] = elements;
                rebuilt = ZelkVariant.FromArray(elem, lbound, elements);
            }
            if (rebuilt != null)
            {
                try
                {
                    // Through the library, as a sender would make it.
                    var wire = new MessageBuilder(1).Variant(0, rebuilt).Encode();
                    var back = Codec.Decode(wire);
                    if (back.Count == 1 && back[0].Params.Count == 1 && back[0].Params[0].AsVariant().Blob.SequenceEqual(v.Blob))
                    {
                        foreach (var kv in fields) q[kv.Key] = kv.Value;
                        return;
                    }
                }
                catch (ZelkException) { }
            }
            q["blob_hex"] = ToHex(v.Blob);
        }

        private static Obj MessageJson(Message m)
        {
            var ps = new List<object>();
            foreach (var p in m.Params)
            {
                var q = new Obj { { "id", p.Id } };
                switch (p.Type)
                {
                    case ParamType.Byte: q["type"] = "byte"; q["value"] = p.AsByte(); break;
                    case ParamType.Word: q["type"] = "word"; q["value"] = p.AsWord(); break;
                    case ParamType.DWord: q["type"] = "dword"; q["value"] = p.AsDWord(); break;
                    case ParamType.Data: q["type"] = "data"; q["hex"] = ToHex(p.AsData()); break;
                    case ParamType.Str:
                        q["type"] = "str";
                        if (!p.Terminated) q["wire_hex"] = ToHex(p.Raw);
                        else if (p.Value != null) q["value"] = p.AsString();
                        else q["hex"] = ToHex(p.Raw);
                        break;
                    case ParamType.Guid:
                        q["type"] = "guid";
                        if (p.Value != null) q["value"] = "{" + p.AsGuid().ToString("D").ToUpperInvariant() + "}";
                        else q["hex"] = ToHex(p.Raw);
                        break;
                    case ParamType.File:
                        q["type"] = "file";
                        if (p.AsFile().Path != null) q["path"] = p.AsFile().Path;
                        q["size"] = p.AsFile().Size;
                        break;
                    case ParamType.Variant:
                        q["type"] = "variant";
                        VariantJson(p.AsVariant(), q);
                        break;
                }
                ps.Add(q);
            }
            var j = new Obj { { "cmd", m.Cmd }, { "seq", m.Seq }, { "encrypt", m.Encrypt }, { "params", ps } };
            if (m.Params.Count == 0 && m.ParamCount != 0) j["param_count"] = m.ParamCount;
            return j;
        }

        private static Obj Decode(Obj req)
        {
            var file = Get(req, "wire_file") as string;
            var data = file != null ? File.ReadAllBytes(file) : Hex(Get(req, "wire") as string);
            var ends = new List<int>();
            var size = Get(req, "chunk_size") as JsonNumber;
            if (size != null)
            {
                int n = Math.Max(1, int.Parse(size.Text, CultureInfo.InvariantCulture));
                for (int at = n; at < data.Length; at += n) ends.Add(at);
            }
            else
            {
                foreach (var c in Get(req, "cuts") as List<object> ?? new List<object>())
                    ends.Add(int.Parse(((JsonNumber)c).Text, CultureInfo.InvariantCulture));
            }
            ends.Add(data.Length);
            var messages = new List<Message>();
            try
            {
                using (var d = new MessageDecoder(KeyOf(req), Get(req, "files_dir") as string))
                {
                    int from = 0;
                    foreach (var end in ends)
                    {
                        if (end <= from) continue;
                        d.Feed(new ArraySegment<byte>(data, from, end - from), messages);
                        from = end;
                    }
                    return new Obj { { "ok", true }, { "messages", messages.Select(MessageJson).ToList() }, { "incomplete", d.Pending } };
                }
            }
            catch (ZelkException e)
            {
                var r = Refused(e);
                r["messages"] = messages.Select(MessageJson).ToList();
                return r;
            }
        }

        private static int Main()
        {
            var stdin = Console.OpenStandardInput();
            var stdout = Console.OpenStandardOutput();
            for (;;)
            {
                var req = Read(stdin);
                if (req == null) return 0;
                switch (Get(req, "op") as string)
                {
                    case "hello":
                        Write(stdout, new Obj { { "ok", true }, { "name", "zelkparser (C# binding, library " + Codec.Version + ")" },
                                                { "ops", new List<object> { "encode", "decode" } } });
                        break;
                    case "encode": Write(stdout, Encode(req)); break;
                    case "decode": Write(stdout, Decode(req)); break;
                    case "quit":
                        Write(stdout, new Obj { { "ok", true } });
                        return 0;
                    default: Write(stdout, new Obj { { "ok", false }, { "unsupported", true } }); break;
                }
            }
        }
    }
}
