import './style.css'
import { bootPage } from './boot'

void bootPage()
