// The JSON records the backend sends. Values come from the network: code that shows them treats
// every field as possibly missing or of another type.

export interface User {
  id?: number; // only in the administrators' list with ?include=id
  uuid: string;
  username: string;
  email: string;
  role: string;
  created_at: string;
  updated_at: string;
}

export interface GameServer {
  id: number;
  name: string;
  address: string;
  is_enabled: boolean;
  last_polled_at: string | null;
  motd: string | null;
  player_count: number | null;
  max_players: number | null;
  version_name: string | null;
  ping_proxy_server: number | null;
  // With ?include=status: null before the first poll.
  online?: boolean | null;
  online_since?: string | null;
  offline_since?: string | null;
}

export interface ModpackSummary {
  name: string;
  updated_at: string;
  display_name?: string;
  minecraft_version?: string;
}

export interface ManifestEntry {
  path: string;
  hash: string;
  size: number;
}

export interface AdminModpack {
  id: number;
  name: string;
  display_name: string;
  minecraft_version: string;
  is_active: boolean;
  created_at: string;
  updated_at: string;
  file_count: number;
  total_size: number;
}

export interface ImportProgress {
  import_id: string;
  state: 'receiving' | 'downloading' | 'storing' | 'committing' | 'done' | 'failed' | string;
  files_stored: number;
  files_total: number | null;
  bytes_downloaded: number;
  message: string | null;
}
