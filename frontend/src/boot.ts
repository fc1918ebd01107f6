import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { commandClient } from './api/commandClient'
import { isInsideShell } from './api/shell'
import { catalogues } from './i18n'
import { createAppRouter, preloadView } from './router'
import { waitForStartupStatus } from './startup'

// Runs once per page: wait for the backend's start-up (inside the shell), then mount the root on the
// window's route, or on the start-up error view when the start-up failed.
export async function bootPage(): Promise<void> {
  preloadView(window.location.hash)
  if (isInsideShell()) {
    const status = await waitForStartupStatus(() => commandClient.getStartupStatus())
    if (status.status === 'failed') window.location.hash = '#/startup-error'
  }
  const app = createApp(App)
  const router = createAppRouter()
  app.use(createPinia())
  app.use(router)
  app.use(catalogues())
  try {
    await router.isReady()
  } catch (error) {
    console.error('Failed to load the page view:', error)
    return
  }
  app.mount('#app')
}
