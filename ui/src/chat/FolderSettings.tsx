// The folder settings panel: "Name" (applied by "Rename"), icon (at most 2 characters), "Color",
// "Default Model", "Default Project", "Description"; "Delete" removes the folder at once (its chats
// become uncategorised). Each field is saved as it changes.
import { useState } from 'preact/hooks';
import { Popover, type Anchor } from './ContextMenu';
import type { ChatModel } from './model';
import type { Folder } from './types';

export const FOLDER_COLORS = ['cyan', 'purple', 'green', 'orange', 'blue', 'red'];
export const colorLabel = (c: string) => c[0].toUpperCase() + c.slice(1);

/** At most two UTF-16 units, as the core checks (one emoji fits). */
export function clipIcon(s: string): string {
  let out = '';
  for (const ch of s.trim()) {
    if (out.length + ch.length > 2) break;
    out += ch;
  }
  return out;
}

export function FolderSettings({ model, folder, at, onClose }: { model: ChatModel; folder: Folder; at: Anchor; onClose: () => void }) {
  const [name, setName] = useState(folder.name);
  const [icon, setIcon] = useState(folder.icon ?? '');
  const [description, setDescription] = useState(folder.description ?? '');
  const choices = model.folderChoices;
  const save = (patch: Record<string, string | null>) => void model.saveFolderSettings(folder.id, patch);
  const rename = () => {
    const n = name.trim();
    if (n && n !== folder.name) save({ name: n });
  };
  // Fields still being typed in are kept when the panel closes.
  const close = () => {
    const patch: Record<string, string | null> = {};
    if (icon !== (folder.icon ?? '')) patch.icon = icon || null;
    if (description !== (folder.description ?? '')) patch.description = description.trim() ? description : null;
    if (Object.keys(patch).length) save(patch);
    onClose();
  };
  const models = choices?.models ?? [];
  const hasModel = !folder.defaultModel || models.some((m) => m.id === folder.defaultModel);
  return (
    <Popover at={at} onClose={close} class="folder-settings" role="dialog" label={`Folder settings for ${folder.name}`}>
      <div class="fs-head">
        <span class={`folder-icon folder-${folder.color ?? 'cyan'}`} aria-hidden="true">
          {folder.icon || '▰'}
        </span>
        <span class="fs-title">Folder settings</span>
        <button type="button" class="icon-btn" aria-label="Close" onClick={close}>
          ×
        </button>
      </div>
      <label class="fs-field">
        <span>Name</span>
        <div class="fs-row">
          <input
            value={name}
            aria-label="Name"
            onInput={(e) => setName((e.target as HTMLInputElement).value)}
            onKeyDown={(e) => e.key === 'Enter' && rename()}
          />
          <button type="button" class="ghost-btn" disabled={!name.trim() || name.trim() === folder.name} onClick={rename}>
            Rename
          </button>
        </div>
      </label>
      <div class="fs-row fs-pair">
        <label class="fs-field fs-icon">
          <span>Icon</span>
          <input
            value={icon}
            aria-label="Icon"
            placeholder="📁"
            onInput={(e) => setIcon(clipIcon((e.target as HTMLInputElement).value))}
            onBlur={() => icon !== (folder.icon ?? '') && save({ icon: icon || null })}
            onKeyDown={(e) => e.key === 'Enter' && (e.target as HTMLInputElement).blur()}
          />
        </label>
        <label class="fs-field">
          <span>Color</span>
          <select aria-label="Color" value={folder.color ?? 'cyan'} onChange={(e) => save({ color: (e.target as HTMLSelectElement).value })}>
            {FOLDER_COLORS.map((c) => (
              <option value={c} key={c}>
                {colorLabel(c)}
              </option>
            ))}
          </select>
        </label>
      </div>
      <label class="fs-field">
        <span>Default Model</span>
        <select aria-label="Default Model" value={folder.defaultModel ?? ''} onChange={(e) => save({ defaultModel: (e.target as HTMLSelectElement).value || null })}>
          <option value="">Inherit global default</option>
          {!hasModel && <option value={folder.defaultModel!}>{folder.defaultModel}</option>}
          {models.map((m) => (
            <option value={m.id} key={m.id}>
              {m.name}
            </option>
          ))}
        </select>
        <small>New chats in this folder will use this model</small>
      </label>
      <label class="fs-field">
        <span>Default Project</span>
        <select aria-label="Default Project" value={folder.defaultProjectId ?? ''} onChange={(e) => save({ defaultProjectId: (e.target as HTMLSelectElement).value || null })}>
          <option value="">None</option>
          {(choices?.projects ?? []).map((p) => (
            <option value={p.id} key={p.id}>
              {p.name}
            </option>
          ))}
        </select>
      </label>
      <label class="fs-field">
        <span>Description</span>
        <textarea
          rows={3}
          aria-label="Description"
          placeholder="Optional notes..."
          value={description}
          onInput={(e) => setDescription((e.target as HTMLTextAreaElement).value)}
          onBlur={() => description !== (folder.description ?? '') && save({ description: description.trim() ? description : null })}
        />
      </label>
      <div class="fs-actions">
        <button
          type="button"
          class="danger-btn"
          onClick={() => {
            void model.deleteFolder(folder.id);
            onClose();
          }}
        >
          Delete
        </button>
      </div>
    </Popover>
  );
}
