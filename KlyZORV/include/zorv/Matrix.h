#ifndef ZORV_MATRIX_H
#define ZORV_MATRIX_H

namespace zorv {

// A 4 x 4 single-precision matrix stored column by column, applied to
// column vectors: (A * B) applies B first.
struct Matrix4
{
    float m[16];

    float& at(int row, int column) { return m[column * 4 + row]; }
    float at(int row, int column) const { return m[column * 4 + row]; }

    static Matrix4 identity()
    {
        Matrix4 r = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
        return r;
    }
    static Matrix4 translation(float x, float y, float z)
    {
        Matrix4 r = identity();
        r.m[12] = x;
        r.m[13] = y;
        r.m[14] = z;
        return r;
    }
    static Matrix4 scale(float x, float y, float z)
    {
        Matrix4 r = identity();
        r.m[0] = x;
        r.m[5] = y;
        r.m[10] = z;
        return r;
    }
    Matrix4 operator*(Matrix4 const& b) const
    {
        Matrix4 r;
        for (int c = 0; c < 4; ++c)
        {
            for (int row = 0; row < 4; ++row)
            {
                float s = 0.0f;
                for (int k = 0; k < 4; ++k)
                    s += at(row, k) * b.at(k, c);
                r.at(row, c) = s;
            }
        }
        return r;
    }
    // The point (x, y, z, 1) transformed; out receives x, y, z (divided by w
    // when w is neither 0 nor 1).
    void transformPoint(float x, float y, float z, float out[3]) const
    {
        float w = m[3] * x + m[7] * y + m[11] * z + m[15];
        out[0] = m[0] * x + m[4] * y + m[8] * z + m[12];
        out[1] = m[1] * x + m[5] * y + m[9] * z + m[13];
        out[2] = m[2] * x + m[6] * y + m[10] * z + m[14];
        if (w != 0.0f && w != 1.0f)
        {
            out[0] /= w;
            out[1] /= w;
            out[2] /= w;
        }
    }
};

// An RGBA colour in floats; 0xRRGGBBAA divided by 255 per byte.
struct Color4
{
    float r, g, b, a;
    static Color4 fromRGBA(unsigned value)
    {
        Color4 c = {static_cast<float>((value >> 24) & 0xFFu) / 255.0f,
                    static_cast<float>((value >> 16) & 0xFFu) / 255.0f,
                    static_cast<float>((value >> 8) & 0xFFu) / 255.0f, static_cast<float>(value & 0xFFu) / 255.0f};
        return c;
    }
    Color4 operator*(Color4 const& o) const
    {
        Color4 c = {r * o.r, g * o.g, b * o.b, a * o.a};
        return c;
    }
};

} // namespace zorv

#endif
