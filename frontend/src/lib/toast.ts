export type ToastType = 'info' | 'error'

export interface Toast {
  id: number
  message: string
  type: ToastType
}

type Subscriber = (toast: Toast) => void

const subscribers = new Set<Subscriber>()
let counter = 0

// Hands a toast to every current subscriber; with none subscribed the toast is lost.
export function notify(message: string, type: ToastType = 'info'): void {
  counter += 1
  const toast: Toast = { id: counter, message, type }
  for (const subscriber of [...subscribers]) subscriber(toast)
}

export function subscribeToasts(subscriber: Subscriber): () => void {
  // Wrapped so that the same callback subscribed twice is two subscriptions.
  const entry: Subscriber = (toast) => subscriber(toast)
  subscribers.add(entry)
  return () => {
    subscribers.delete(entry)
  }
}
