// The model catalogue as the page holds it (the core's fetched catalogue or its built-in list),
// the favourites, the picker's order and the models in use. Changes are forwarded to the core.
import { useEffect, useState } from 'preact/hooks';
import { BridgeError, type BridgeClient } from '../bridge/client';
import type { FavoriteEntry, ModelRecord } from './modelSearch';

interface ModelListView {
  models: ModelRecord[];
  fallback: boolean;
  loading: boolean;
  error: string | null;
  defaultModel: string;
  favoriteModels: FavoriteEntry[];
  modelSelectorSortMode: string;
  modelPreferences: Record<string, string>;
}

/** The command that sets a conversation's model (or, without one, the default model). Until the
 *  core offers it, the default model is set instead. */
export const SET_MODEL_COMMAND = 'chat.setModel';

export class ModelCatalog {
  models: ModelRecord[] = [];
  loading = false;
  error: string | null = null;
  defaultModel = '';
  favorites: FavoriteEntry[] = [];
  sortMode = 'current';
  modelPreferences: Record<string, string> = {};
  /** Models chosen for conversations in this page (the conversation record follows later). */
  private chosen = new Map<string, string>();
  private listeners = new Set<() => void>();
  private offs: Array<() => void> = [];

  constructor(
    readonly client: BridgeClient,
    private readonly notify: (message: string, type: 'error' | 'info') => void = () => undefined,
  ) {}

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
  private changed(): void {
    for (const fn of this.listeners) fn();
  }

  start(): void {
    this.offs.push(this.client.on('models-changed', () => void this.load()));
  }
  stop(): void {
    for (const off of this.offs) off();
    this.offs = [];
  }

  async load(): Promise<void> {
    try {
      const v = await this.client.invoke<ModelListView>('models_list');
      this.models = v.models;
      this.loading = v.loading;
      this.error = v.error;
      this.defaultModel = v.defaultModel;
      this.favorites = Array.isArray(v.favoriteModels) ? v.favoriteModels : [];
      this.sortMode = v.modelSelectorSortMode;
      this.modelPreferences = v.modelPreferences ?? {};
    } catch (err) {
      this.error = (err as Error).message;
    }
    this.changed();
  }

  find(id: string | undefined): ModelRecord | undefined {
    return id ? this.models.find((m) => m.id === id) : undefined;
  }
  /** The model of the conversation on screen, else the default model. */
  activeModel(conversationId: string | undefined, conversationModel: string | undefined): string {
    if (conversationId) {
      const chosen = this.chosen.get(conversationId);
      if (chosen) return chosen;
      if (conversationModel) return conversationModel;
    }
    return this.defaultModel;
  }
  /** The display name of an id: the catalogue's name, else the part after the last "/". */
  displayName(id: string): string {
    return this.find(id)?.name ?? id.slice(id.lastIndexOf('/') + 1);
  }

  isFavorite(id: string): boolean {
    return this.favorites.some((f) => f.modelId === id);
  }
  async toggleFavorite(id: string): Promise<void> {
    const favorite = !this.isFavorite(id);
    try {
      this.favorites = await this.client.invoke<FavoriteEntry[]>('models_favorite', { modelId: id, favorite });
    } catch (err) {
      this.notify((err as Error).message, 'error');
    }
    this.changed();
  }
  async setSortMode(mode: 'current' | 'recent'): Promise<void> {
    const before = this.sortMode;
    this.sortMode = mode;
    this.changed();
    try {
      await this.client.invoke('models_sort_mode', { mode });
    } catch (err) {
      this.sortMode = before;
      this.notify((err as Error).message, 'error');
      this.changed();
    }
  }

  /** Applies a model to the conversation on screen, or sets the default model without one. */
  async setModel(conversationId: string | null, model: string, conversationModel?: string): Promise<boolean> {
    try {
      try {
        await this.client.invoke(SET_MODEL_COMMAND, conversationId ? { conversationId, model } : { model });
        if (conversationId) this.chosen.set(conversationId, model);
        else this.defaultModel = model;
      } catch (err) {
        // A core without the conversation command refuses it as unknown (403): the default
        // model is what it can change, and a conversation that has its own model keeps it.
        if (!(err instanceof BridgeError && err.status === 403)) throw err;
        await this.client.invoke('models_set_default', { model });
        this.defaultModel = model;
        if (conversationId && conversationModel && conversationModel !== model)
          this.notify(`New conversations will use ${this.displayName(model)}; this one keeps ${this.displayName(conversationModel)}.`, 'info');
      }
      this.changed();
      return true;
    } catch (err) {
      this.notify((err as Error).message, 'error');
      return false;
    }
  }
  async setDefaultModel(model: string): Promise<boolean> {
    return this.setModel(null, model);
  }
}

export function useCatalog(catalog: ModelCatalog): ModelCatalog {
  const [, setTick] = useState(0);
  useEffect(() => catalog.subscribe(() => setTick((t) => t + 1)), [catalog]);
  return catalog;
}
