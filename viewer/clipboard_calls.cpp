// Seam over the clipboard and global-memory calls (placeholder).
