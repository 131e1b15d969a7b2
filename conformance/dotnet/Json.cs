// The little JSON the conformance protocol needs: objects as dictionaries, arrays as lists,
// numbers kept as their text until a reader asks for a type, strings, true, false, null.
using System;
using System.Collections.Generic;
using System.Globalization;
using System.Text;

namespace ZelkConform
{
    internal sealed class JsonNumber
    {
        public readonly string Text;
        public JsonNumber(string text) { Text = text; }
        public bool IsInteger { get { return Text.IndexOfAny(new[] { '.', 'e', 'E' }) < 0; } }
        public override string ToString() { return Text; }
    }

    internal static class Json
    {
        public static object Parse(string s)
        {
            int at = 0;
            var v = Value(s, ref at);
            Space(s, ref at);
            if (at != s.Length) throw new FormatException("text after the JSON value");
            return v;
        }

        private static void Space(string s, ref int at)
        {
            while (at < s.Length && (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\r')) ++at;
        }

        private static object Value(string s, ref int at)
        {
            Space(s, ref at);
            if (at >= s.Length) throw new FormatException("the JSON ends early");
            char c = s[at];
            if (c == '{')
            {
                var o = new Dictionary<string, object>();
                ++at;
                Space(s, ref at);
                if (s[at] == '}') { ++at; return o; }
                for (;;)
                {
                    Space(s, ref at);
                    var k = Str(s, ref at);
                    Space(s, ref at);
                    Expect(s, ref at, ':');
                    o[k] = Value(s, ref at);
                    Space(s, ref at);
                    if (s[at] == ',') { ++at; continue; }
                    Expect(s, ref at, '}');
                    return o;
                }
            }
            if (c == '[')
            {
                var a = new List<object>();
                ++at;
                Space(s, ref at);
                if (s[at] == ']') { ++at; return a; }
                for (;;)
                {
                    a.Add(Value(s, ref at));
                    Space(s, ref at);
                    if (s[at] == ',') { ++at; continue; }
                    Expect(s, ref at, ']');
                    return a;
                }
            }
            if (c == '"') return Str(s, ref at);
            if (Word(s, ref at, "true")) return true;
            if (Word(s, ref at, "false")) return false;
            if (Word(s, ref at, "null")) return null;
            int from = at;
            while (at < s.Length && "+-0123456789.eE".IndexOf(s[at]) >= 0) ++at;
            if (at == from) throw new FormatException("no JSON value at " + from);
            return new JsonNumber(s.Substring(from, at - from));
        }

        private static bool Word(string s, ref int at, string w)
        {
            if (string.CompareOrdinal(s, at, w, 0, w.Length) != 0) return false;
            at += w.Length;
            return true;
        }

        private static void Expect(string s, ref int at, char c)
        {
            if (at >= s.Length || s[at] != c) throw new FormatException("expected '" + c + "' at " + at);
            ++at;
        }

        private static string Str(string s, ref int at)
        {
            Expect(s, ref at, '"');
            var b = new StringBuilder();
            for (;;)
            {
                char c = s[at++];
                if (c == '"') return b.ToString();
                if (c != '\\') { b.Append(c); continue; }
                char e = s[at++];
                switch (e)
                {
                    case 'b': b.Append('\b'); break;
                    case 'f': b.Append('\f'); break;
                    case 'n': b.Append('\n'); break;
                    case 'r': b.Append('\r'); break;
                    case 't': b.Append('\t'); break;
                    case 'u': b.Append((char)int.Parse(s.Substring(at, 4), NumberStyles.HexNumber)); at += 4; break;
                    default: b.Append(e); break;
                }
            }
        }

        public static string Write(object v)
        {
            var b = new StringBuilder();
            Write(b, v);
            return b.ToString();
        }

        private static void Write(StringBuilder b, object v)
        {
            if (v == null) { b.Append("null"); return; }
            if (v is bool) { b.Append((bool)v ? "true" : "false"); return; }
            if (v is string) { WriteStr(b, (string)v); return; }
            if (v is double)
            {
                double x = (double)v;
                // Older runtimes write negative zero as "0".
                b.Append(x == 0 && BitConverter.DoubleToInt64Bits(x) < 0 ? "-0.0" : x.ToString("R", CultureInfo.InvariantCulture));
                return;
            }
            if (v is JsonNumber || v is int || v is long || v is uint || v is ulong || v is ushort || v is byte)
            {
                b.Append(Convert.ToString(v, CultureInfo.InvariantCulture));
                return;
            }
            var d = v as IDictionary<string, object>;
            if (d != null)
            {
                b.Append('{');
                bool first = true;
                foreach (var kv in d)
                {
                    if (!first) b.Append(", ");
                    first = false;
                    WriteStr(b, kv.Key);
                    b.Append(": ");
                    Write(b, kv.Value);
                }
                b.Append('}');
                return;
            }
            var list = v as System.Collections.IEnumerable;
            if (list != null)
            {
                b.Append('[');
                bool first = true;
                foreach (var e in list)
                {
                    if (!first) b.Append(", ");
                    first = false;
                    Write(b, e);
                }
                b.Append(']');
                return;
            }
            throw new ArgumentException("no JSON form for " + v.GetType());
        }

        private static void WriteStr(StringBuilder b, string s)
        {
            b.Append('"');
            foreach (char c in s)
            {
                if (c == '"' || c == '\\') b.Append('\\').Append(c);
                else if (c < 0x20 || c >= 0x7F) b.Append("\\u").Append(((int)c).ToString("x4"));
                else b.Append(c);
            }
            b.Append('"');
        }
    }
}
