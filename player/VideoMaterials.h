// GPU materials that draw pictures still in YUV form, converting them to RGB
// in the pixel shader, and the material sources that hold their bitmaps.
// Each source matches one layout of the frame drawing helpers:
//   TYuvTextureMaterialSource    one bitmap, Y, U, V packed in R, G, B
//                                (DrawVideo(ASurface, ...) with RGBMode off);
//   TYuvHPTextureMaterialSource  Y, U and V bitmaps, U and V at half size
//                                (DrawVideo(Y, U, V, ...));
//   TNVTextureMaterialSource     Y and interleaved UV bitmaps, UV at half size
//                                (DrawVideo(Y, UV, ...)).
#pragma once

#include <memory>

#include "fmx/Materials.h"

// Registers the three source classes with the class registry; once, at
// start-up.
void VideoMaterialsUnitStartUp();

class TYuvTextureMaterial : public TTextureMaterial {
protected:
    void DoInitialize() override;
    void DoApply(TContext3D& Context) override;
};

class TYuvTextureMaterialSource : public TTextureMaterialSource {
public:
    using TTextureMaterialSource::TTextureMaterialSource;

protected:
    std::unique_ptr<TMaterial> CreateMaterial() override;
};

// The change flag of the planar and NV12 materials: setting it runs the
// change notification, which passes one change on when the flag is set and
// clears it.
class TYuvPlanesMaterial : public TCustomMaterial {
public:
    bool TextureChanged() const { return FTextureChanged; }
    void SetTextureChanged(bool Value);

protected:
    void DoChange() override;

private:
    bool FTextureChanged = false;
};

// Three single-channel textures, referenced, not owned. A texture assigned
// to a property gets the format L, unless the property already holds it.
class TYuvHPTextureMaterial : public TYuvPlanesMaterial {
public:
    TTexture* YTexture() const { return FYTexture; }
    void SetYTexture(TTexture* Value);
    TTexture* UTexture() const { return FUTexture; }
    void SetUTexture(TTexture* Value);
    TTexture* VTexture() const { return FVTexture; }
    void SetVTexture(TTexture* Value);

protected:
    void DoInitialize() override;
    void DoApply(TContext3D& Context) override;

private:
    TTexture* FYTexture = nullptr;
    TTexture* FUTexture = nullptr;
    TTexture* FVTexture = nullptr;
};

// The change flag of the planar and NV12 sources: the material's textures
// are refreshed from the source's bitmaps after a context reset and whenever
// TextureChanged is set.
class TYuvPlanesMaterialSource : public TTextureMaterialSource {
public:
    using TTextureMaterialSource::TTextureMaterialSource;

    bool TextureChanged() const { return FTextureChanged; }
    void SetTextureChanged(bool Value);

protected:
    virtual void RefreshTextures() = 0;

private:
    TContextResetListener FContextReset{[this] { RefreshTextures(); }};
    bool FTextureChanged = false;
};

// Owns the Y, U and V bitmaps.
class TYuvHPTextureMaterialSource : public TYuvPlanesMaterialSource {
public:
    using TYuvPlanesMaterialSource::TYuvPlanesMaterialSource;

    // Setting one copies the bitmap.
    TBitmap* YTexture() { return &FYTexture; }
    void SetYTexture(const TBitmap* Value);
    TBitmap* UTexture() { return &FUTexture; }
    void SetUTexture(const TBitmap* Value);
    TBitmap* VTexture() { return &FVTexture; }
    void SetVTexture(const TBitmap* Value);

protected:
    std::unique_ptr<TMaterial> CreateMaterial() override;
    void RefreshTextures() override;

private:
    TTextureBitmap FYTexture, FUTexture, FVTexture;
};

// A single-channel Y texture (format L) and a two-channel UV texture (format
// LA: U in red, V in alpha), referenced, not owned.
class TNVTextureMaterial : public TYuvPlanesMaterial {
public:
    TTexture* YTexture() const { return FYTexture; }
    void SetYTexture(TTexture* Value);
    TTexture* UVTexture() const { return FUVTexture; }
    void SetUVTexture(TTexture* Value);

protected:
    void DoInitialize() override;
    void DoApply(TContext3D& Context) override;

private:
    TTexture* FYTexture = nullptr;
    TTexture* FUVTexture = nullptr;
};

class TNVTextureMaterialSource : public TYuvPlanesMaterialSource {
public:
    using TYuvPlanesMaterialSource::TYuvPlanesMaterialSource;

    TBitmap* YTexture() { return &FYTexture; }
    void SetYTexture(const TBitmap* Value);
    TBitmap* UVTexture() { return &FUVTexture; }
    void SetUVTexture(const TBitmap* Value);

protected:
    std::unique_ptr<TMaterial> CreateMaterial() override;
    void RefreshTextures() override;

private:
    TTextureBitmap FYTexture, FUVTexture;
};
