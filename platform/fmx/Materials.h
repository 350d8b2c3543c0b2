// Materials (how the GPU colours what a context draws) and the components
// that hold them.
#pragma once

#include <memory>

#include "fmx/Context3D.h"
#include "rtl/Classes.h"

class TMaterial : public TObject {
public:
    TMaterial() = default;
    TMaterial(const TMaterial&) = delete;
    TMaterial& operator=(const TMaterial&) = delete;

    // Builds the shaders; once, right after the material is made.
    void Initialize();
    // Before every draw with the material.
    void Apply(TContext3D& Context) { DoApply(Context); }

    // The change notification: raised when the material's look changed.
    TNotifyEvent OnChange;

protected:
    virtual void DoInitialize() { }
    virtual void DoApply(TContext3D& Context) = 0;
    virtual void DoChange();

private:
    bool FInitialized = false;
};

// A material of one vertex and one pixel shader.
class TCustomMaterial : public TMaterial {
protected:
    void DoApply(TContext3D& Context) override;

    TContextShader* FVertexShader = nullptr;
    TContextShader* FPixelShader = nullptr;
};

// A material that reads one texture, referenced, not owned.
class TTextureMaterial : public TCustomMaterial {
public:
    TTexture* Texture() const { return FTexture; }
    void SetTexture(TTexture* Value);

private:
    TTexture* FTexture = nullptr;
};

// A component that holds a material; its OnChange follows the material's.
class TMaterialSource : public TComponent {
public:
    explicit TMaterialSource(TComponent* AOwner)
        : TComponent(AOwner)
    {
    }
    ~TMaterialSource() override;

    // Made through CreateMaterial on first use, and initialized.
    TMaterial* Material();

    TNotifyEvent OnChange;

protected:
    virtual std::unique_ptr<TMaterial> CreateMaterial() = 0;

private:
    std::unique_ptr<TMaterial> FMaterial;
};

// A material source with one texture bitmap. Its material's texture follows
// the bitmap: on every change of it and after a context reset.
class TTextureMaterialSource : public TMaterialSource {
public:
    explicit TTextureMaterialSource(TComponent* AOwner);
    ~TTextureMaterialSource() override;

    TBitmap* Texture() { return &FTexture; }
    // Copies the bitmap.
    void SetTexture(const TBitmap* Value);

protected:
    std::unique_ptr<TMaterial> CreateMaterial() override;

private:
    void TextureToMaterial();

    TTextureBitmap FTexture;
    TContextResetListener FContextReset{[this] { TextureToMaterial(); }};
};
