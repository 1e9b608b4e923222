// Anchor so the sealwright library has a translation unit of its own.
