using System;
using System.Collections.Generic;

namespace ZelkParser
{
    /// <summary>VARIANT type codes.</summary>
    public static class VT
    {
        public const ushort Empty = 0, Null = 1, I2 = 2, I4 = 3, R4 = 4, R8 = 5, CY = 6, Date = 7, BSTR = 8,
            Error = 10, Bool = 11, I1 = 16, UI1 = 17, UI2 = 18, UI4 = 19, I8 = 20, UI8 = 21, Int = 22, UInt = 23,
            HResult = 25, Array = 0x2000, ByRef = 0x4000;
        internal const ushort TypeMask = 0x0FFF;
    }

    /// <summary>A VARIANT parameter as it travels: its blob, the self-contained image of the
    /// VARIANT in the 32-bit Windows layout (16 bytes of image; for VT_BSTR the UTF-16 units and a
    /// zero unit after it; for an array the data offset, the data length, the SAFEARRAY
    /// descriptor and the element data). Made with FromScalar, FromString or FromArray, or from a
    /// blob as it came.</summary>
    public sealed class ZelkVariant
    {
        private enum Kind { None, Signed, Unsigned, Float, Double, Bool }

        private struct Info
        {
            public readonly string Name;
            public readonly int Size;
            public readonly Kind Kind;
            public Info(string name, int size, Kind kind) { Name = name; Size = size; Kind = kind; }
        }

        private static readonly Dictionary<ushort, Info> Table = new Dictionary<ushort, Info>
        {
            { VT.Empty, new Info("VT_EMPTY", 0, Kind.None) }, { VT.Null, new Info("VT_NULL", 0, Kind.None) },
            { VT.I2, new Info("VT_I2", 2, Kind.Signed) }, { VT.I4, new Info("VT_I4", 4, Kind.Signed) },
            { VT.R4, new Info("VT_R4", 4, Kind.Float) }, { VT.R8, new Info("VT_R8", 8, Kind.Double) },
            { VT.CY, new Info("VT_CY", 8, Kind.Signed) }, { VT.Date, new Info("VT_DATE", 8, Kind.Double) },
            { VT.Error, new Info("VT_ERROR", 4, Kind.Signed) }, { VT.Bool, new Info("VT_BOOL", 2, Kind.Bool) },
            { VT.I1, new Info("VT_I1", 1, Kind.Signed) }, { VT.UI1, new Info("VT_UI1", 1, Kind.Unsigned) },
            { VT.UI2, new Info("VT_UI2", 2, Kind.Unsigned) }, { VT.UI4, new Info("VT_UI4", 4, Kind.Unsigned) },
            { VT.I8, new Info("VT_I8", 8, Kind.Signed) }, { VT.UI8, new Info("VT_UI8", 8, Kind.Unsigned) },
            { VT.Int, new Info("VT_INT", 4, Kind.Signed) }, { VT.UInt, new Info("VT_UINT", 4, Kind.Unsigned) },
            { VT.HResult, new Info("VT_HRESULT", 4, Kind.Signed) },
        };

        /// <summary>The blob as it travels.</summary>
        public byte[] Blob { get; private set; }

        public ZelkVariant(byte[] blob)
        {
            if (blob == null) throw new ArgumentNullException("blob");
            Blob = blob;
        }

        /// <summary>The blob's type word (0 for a blob too short to have one).</summary>
        public ushort Vt { get { return Blob.Length < 2 ? (ushort)0 : Le16(Blob, 0); } }

        /// <summary>The name of a scalar type or VT_BSTR ("VT_I4"); null for others.</summary>
        public static string NameOf(ushort vt)
        {
            if (vt == VT.BSTR) return "VT_BSTR";
            Info info;
            return Table.TryGetValue(vt, out info) ? info.Name : null;
        }

        /// <summary>The type code of a name NameOf gives.</summary>
        public static bool TryParseName(string name, out ushort vt)
        {
            vt = 0;
            if (name == "VT_BSTR") { vt = VT.BSTR; return true; }
            foreach (var kv in Table)
                if (kv.Value.Name == name) { vt = kv.Key; return true; }
            return false;
        }

        private static ushort Le16(byte[] b, int at) { return (ushort)(b[at] | b[at + 1] << 8); }
        private static uint Le32(byte[] b, int at) { return (uint)(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24); }
        private static void Put16(byte[] b, int at, ushort v) { b[at] = (byte)v; b[at + 1] = (byte)(v >> 8); }
        private static void Put32(byte[] b, int at, uint v) { for (int i = 0; i < 4; ++i) b[at + i] = (byte)(v >> (8 * i)); }

        // The value bytes of a scalar: a whole number (long, int, ulong, ...) for the integer types,
        // a double (or float) for VT_R4, VT_R8 and VT_DATE, a bool for VT_BOOL, null for none.
        private static byte[] Pack(Info info, object value)
        {
            ulong bits;
            switch (info.Kind)
            {
                case Kind.None:
                    if (value != null) throw new ArgumentException(info.Name + " takes no value");
                    return new byte[0];
                case Kind.Signed:
                    {
                        long n;
                        if (value is bool || !TryInteger(value, out n, out bits) || (value is ulong && bits > long.MaxValue))
                            throw new ArgumentException("a " + info.Name + " value is a whole number that fits");
                        int w = info.Size * 8;
                        if (w < 64 && (n < -(1L << (w - 1)) || n >= 1L << (w - 1)))
                            throw new ArgumentException(value + " does not fit " + info.Name);
                        bits = (ulong)n;
                        break;
                    }
                case Kind.Unsigned:
                    {
                        long n;
                        if (value is bool || !TryInteger(value, out n, out bits) || (n < 0 && !(value is ulong)))
                            throw new ArgumentException("a " + info.Name + " value is a whole number of 0 or more");
                        if (info.Size < 8 && bits >= 1UL << (info.Size * 8))
                            throw new ArgumentException(value + " does not fit " + info.Name);
                        break;
                    }
                case Kind.Float:
                case Kind.Double:
                    {
                        double d;
                        if (value is double) d = (double)value;
                        else if (value is float) d = (float)value;
                        else throw new ArgumentException("a " + info.Name + " value is a double");
                        bits = info.Kind == Kind.Float ? (uint)BitConverter.ToInt32(BitConverter.GetBytes((float)d), 0)
                                                        : (ulong)BitConverter.DoubleToInt64Bits(d);
                        break;
                    }
                default:
                    if (!(value is bool)) throw new ArgumentException("a VT_BOOL value is a bool");
                    bits = (bool)value ? 0xFFFFUL : 0;
                    break;
            }
            var b = new byte[info.Size];
            for (int i = 0; i < b.Length; ++i) b[i] = (byte)(bits >> (8 * i));
            return b;
        }

        private static bool TryInteger(object v, out long n, out ulong bits)
        {
            n = 0;
            bits = 0;
            if (v is ulong) { bits = (ulong)v; n = (long)bits; return true; }
            if (v is long || v is int || v is short || v is sbyte || v is uint || v is ushort || v is byte)
            {
                n = Convert.ToInt64(v);
                bits = (ulong)n;
                return true;
            }
            return false;
        }

        private static bool Unpack(byte[] b, int at, Info info, out object value)
        {
            ulong u = 0;
            for (int i = 0; i < info.Size; ++i) u |= (ulong)b[at + i] << (8 * i);
            value = null;
            switch (info.Kind)
            {
                case Kind.Signed:
                    {
                        int shift = 64 - 8 * info.Size;
                        value = (long)(u << shift) >> shift;
                        return true;
                    }
                case Kind.Unsigned: value = u; return true;
                case Kind.Float: value = (double)BitConverter.ToSingle(BitConverter.GetBytes((uint)u), 0); return true;
                case Kind.Double: value = BitConverter.Int64BitsToDouble((long)u); return true;
                case Kind.Bool:
                    if (u != 0 && u != 0xFFFF) return false;
                    value = u != 0;
                    return true;
                default: return true;
            }
        }

        /// <summary>A scalar VARIANT: null for VT_EMPTY and VT_NULL, a whole number for the integer
        /// types, a double for VT_R4, VT_R8 and VT_DATE, a bool for VT_BOOL. ArgumentException for a
        /// value of the wrong kind or out of range.</summary>
        public static ZelkVariant FromScalar(ushort vt, object value)
        {
            Info info;
            if (!Table.TryGetValue(vt, out info)) throw new ArgumentException("VARIANT type " + vt + " is not a scalar type");
            var raw = Pack(info, value);
            var blob = new byte[16];
            Put16(blob, 0, vt);
            Array.Copy(raw, 0, blob, 8, raw.Length);
            return new ZelkVariant(blob);
        }

        /// <summary>A VT_BSTR VARIANT holding s, which holds no zero character.</summary>
        public static ZelkVariant FromString(string s)
        {
            if (s.IndexOf('\0') >= 0) throw new ArgumentException("a VT_BSTR value cannot hold a zero character");
            var blob = new byte[16 + 2 * s.Length + 2];
            Put16(blob, 0, VT.BSTR);
            for (int i = 0; i < s.Length; ++i) Put16(blob, 16 + 2 * i, s[i]);
            return new ZelkVariant(blob);
        }

        /// <summary>A one-dimensional array of a scalar type with a value, elements as for FromScalar.</summary>
        public static ZelkVariant FromArray(ushort elementVt, int lbound, IList<object> elements)
        {
            Info info;
            if (!Table.TryGetValue(elementVt, out info) || info.Kind == Kind.None)
                throw new ArgumentException("VARIANT type " + elementVt + " cannot make an array");
            const int dataOffset = 48; // image, two words, a descriptor of one dimension
            var blob = new byte[dataOffset + info.Size * elements.Count];
            for (int k = 0; k < elements.Count; ++k)
                Array.Copy(Pack(info, elements[k]), 0, blob, dataOffset + k * info.Size, info.Size);
            Put16(blob, 0, (ushort)(VT.Array | elementVt));
            Put32(blob, 16, dataOffset);
            Put32(blob, 20, (uint)(blob.Length - dataOffset));
            Put16(blob, 24, 1);
            Put16(blob, 26, 0x0080 | 0x2000); // FADF_HAVEVARTYPE | FADF_CREATEVECTOR, as a vector is made
            Put32(blob, 28, (uint)info.Size);
            Put32(blob, 40, (uint)elements.Count);
            Put32(blob, 44, (uint)lbound);
            return new ZelkVariant(blob);
        }

        /// <summary>The value of a plain VARIANT of a type FromScalar makes (long, ulong, double,
        /// bool, or null for VT_EMPTY and VT_NULL); false for any other blob, and for a VT_BOOL
        /// neither true nor false.</summary>
        public bool TryGetScalar(out object value)
        {
            value = null;
            Info info;
            if (Blob.Length != 16 || !Table.TryGetValue(Vt, out info)) return false;
            return info.Kind == Kind.None || Unpack(Blob, 8, info, out value);
        }

        /// <summary>The string of a VT_BSTR VARIANT; false for any other blob and for units that
        /// are not UTF-16.</summary>
        public bool TryGetString(out string value)
        {
            value = null;
            var b = Blob;
            if (Vt != VT.BSTR || b.Length < 18 || b.Length % 2 != 0) return false;
            var chars = new char[(b.Length - 18) / 2];
            for (int i = 0; i < chars.Length; ++i) chars[i] = (char)Le16(b, 16 + 2 * i);
            for (int i = 0; i < chars.Length; ++i)
            {
                if (char.IsHighSurrogate(chars[i]))
                {
                    if (i + 1 >= chars.Length || !char.IsLowSurrogate(chars[i + 1])) return false;
                    ++i;
                }
                else if (char.IsLowSurrogate(chars[i])) return false;
            }
            value = new string(chars);
            return true;
        }

        /// <summary>A one-dimensional array of a scalar type: its element type, lower bound and
        /// elements as TryGetScalar gives them; false for any other blob or an element with no such value.</summary>
        public bool TryGetArray(out ushort elementVt, out int lbound, out object[] elements)
        {
            elementVt = 0;
            lbound = 0;
            elements = null;
            var b = Blob;
            ushort vt = Vt;
            Info info;
            if ((vt & VT.Array) == 0 || (vt & VT.ByRef) != 0 || b.Length < 48) return false;
            ushort elem = (ushort)(vt & VT.TypeMask);
            if (!Table.TryGetValue(elem, out info) || info.Kind == Kind.None || Le16(b, 24) != 1 || Le32(b, 28) != info.Size)
                return false;
            ulong off = Le32(b, 16), count = Le32(b, 40);
            if (off + count * (ulong)info.Size > (ulong)b.Length) return false;
            var list = new object[count];
            for (int k = 0; k < list.Length; ++k)
                if (!Unpack(b, (int)off + k * info.Size, info, out list[k])) return false;
            elementVt = elem;
            lbound = (int)Le32(b, 44);
            elements = list;
            return true;
        }
    }
}
