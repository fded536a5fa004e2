// The records the main view receives from the core (the shapes of the bridge's answers and events).
export interface ToolCall {
  id: string;
  name: string;
  arguments: Record<string, unknown>;
  status: 'pending' | 'running' | 'completed' | 'error';
  isStreaming?: boolean;
  startedAt?: number;
  rawArguments?: string;
  position?: number;
}
export interface ToolResult {
  toolCallId: string;
  name: string;
  result: unknown;
  error?: string;
  duration?: number;
  /** Generated images (data URLs or web addresses); never stored. */
  _imageData?: { images?: Array<string | { image_url?: { url?: string } }> };
  /** The images above as kept in the image store. */
  _imageRefs?: ImageRef[];
}
export interface ImageRef {
  conversationId: string;
  filename: string;
}
export interface Attachment {
  id: string;
  type: 'image' | 'file' | 'directory';
  name: string;
  path?: string;
  mimeType: string;
  size: number;
  dataUrl?: string;
  preview?: string;
  directoryStructure?: string;
  fileCount?: number;
  dirCount?: number;
  /** Where the image is kept once stored; the saved message then has no data of its own. */
  _imageRef?: ImageRef;
}
export interface Segment {
  id: string;
  content: string;
  position: number;
  placement?: 'before' | 'inline' | 'summary';
}
export interface ChatMessage {
  id: string;
  role: 'user' | 'assistant';
  content: string;
  timestamp: string;
  isStreaming?: boolean;
  attachments?: Attachment[];
  toolCalls?: ToolCall[];
  toolResults?: ToolResult[];
  reasoning?: string;
  reasoningSegments?: Segment[];
  contentSegments?: Segment[];
  metadata?: { model: string; totalTokens: number; cost: number };
}
export interface AgentState {
  status: string;
  currentTool?: string;
  statusMessage?: string;
}
export interface ConversationSummary {
  id: string;
  title: string;
  messageCount: number;
  metadata: { model?: string; selectedProjectId?: string };
  createdAt: string;
  updatedAt: string;
  folderId: string | null;
  pinned: boolean;
  streaming: boolean;
}
export interface ConversationView extends ConversationSummary {
  messages: ChatMessage[];
  state: AgentState | null;
  question: string | null;
  usage?: TokenUsage | null;
  contextItems?: ContextItem[];
}
export interface Folder {
  id: string;
  name: string;
  color?: string;
  collapsed: boolean;
  icon?: string | null;
  defaultModel?: string | null;
  defaultProjectId?: string | null;
  description?: string | null;
}
export interface FolderChoices {
  models: Array<{ id: string; name: string }>;
  projects: Array<{ id: string; name: string }>;
}
export interface FolderGroup {
  folder: Folder;
  conversations: ConversationSummary[];
  conversationCount: number;
  totalConversationCount: number;
  pinnedConversationCount: number;
  latestActivityAt: string | null;
  streaming: boolean;
}
export interface ListView {
  query: string;
  pinned: ConversationSummary[];
  folderGroups: FolderGroup[];
  uncategorized: ConversationSummary[];
  overview: {
    totalChats: number;
    matchingChats: number;
    pinnedChats: number;
    folderCount: number;
    organizedChats: number;
    orphanedChats: number;
  };
  hasResults: boolean;
  currentConversationId: string | null;
}
export interface PendingConfirmation {
  conversationId: string;
  conversationTitle: string | null;
  toolCall: ToolCall;
  risk: 'high' | 'medium' | 'low';
}
export interface OverlayUpdate {
  messageId: string;
  conversationId: string;
  fields: Partial<ChatMessage> | null;
}
export interface ChatSettings {
  hasKey: boolean;
  /** The desktop's file and folder choosers can be shown in this run. */
  fileDialogs?: boolean;
  defaultModel: string;
  thinking: boolean;
  appKeybindings: Record<string, string>;
  favoritePrompts: string[];
}
export interface Notice {
  id: number;
  message: string;
  type: 'info' | 'success' | 'warning' | 'error';
  duration: number;
}
export interface ContextItem {
  id: string;
  type: 'file' | 'url' | 'image';
  name: string;
  path?: string;
  tokenEstimate?: number;
  addedAt: number;
}
export interface TokenUsage {
  promptTokens: number;
  completionTokens: number;
  totalTokens: number;
  contextLimit: number;
  currentContextTokens?: number;
}
/** The usage panel of the conversation on screen. */
export interface UsageInfo {
  conversationId: string | null;
  usage: TokenUsage | null;
  contextItems: ContextItem[];
}
