import { createRouter, createWebHashHistory, type RouteRecordRaw } from 'vue-router'

export const RouteNames = {
  Main: 'Main',
  Settings: 'Settings',
  History: 'History',
  Logs: 'Logs',
  About: 'About',
  Permissions: 'Permissions',
  StartupError: 'StartupError',
} as const

// Each window loads the page with its own label as the route; every view is loaded on first use.
export const routes: RouteRecordRaw[] = [
  { path: '/main', name: RouteNames.Main, component: () => import('./views/MainTranslator.vue') },
  { path: '/settings', name: RouteNames.Settings, component: () => import('./views/Settings.vue') },
  { path: '/history', name: RouteNames.History, component: () => import('./views/HistoryAndLogs.vue') },
  { path: '/logs', name: RouteNames.Logs, component: () => import('./views/LogsWindow.vue') },
  { path: '/about', name: RouteNames.About, component: () => import('./views/AboutWindow.vue') },
  { path: '/permissions', name: RouteNames.Permissions, component: () => import('./views/PermissionGuide.vue') },
  { path: '/startup-error', name: RouteNames.StartupError, component: () => import('./views/StartupError.vue') },
]

export function createAppRouter() {
  return createRouter({ history: createWebHashHistory(), routes })
}

// Starts loading the view of a window's route (its hash) ahead of the router, so the view's files load while
// the page waits for the backend's start-up; the router later gets the same module.
export function preloadView(hash: string): void {
  const route = routes.find((r) => `#${r.path}` === hash)
  const load = route?.component
  if (typeof load === 'function') void Promise.resolve((load as () => unknown)()).catch(() => {})
}
